// The proxy's rewriting over any bytes, as a request body, a whole answer
// and an event stream fed in pieces: no crash, no sanitizer report; a
// request that masks is still one JSON object, an answer that is not JSON
// comes back unchanged, and a stream rewrites the same whatever its pieces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "mask/masker.h"
#include "mask/types.h"
#include "proxy/rewrite.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Maskers {
  kelvo::mask::Table table;
  kelvo::mask::Masker masker{table, kelvo::mask::Options{}};
  Maskers() {
    table.Token(kelvo::mask::kPerson, "Иван \"Ваня\" Петров");
    table.Token(kelvo::mask::kEmail, "ivan@example.org");
  }
};

std::string stream(const kelvo::mask::Masker& m, std::string_view text, std::size_t piece) {
  std::string out;
  kelvo::proxy::SSEUnmasker u(m, [&](std::string_view s) { out.append(s); }, [] {});
  for (std::size_t at = 0; at < text.size(); at += piece) u.feed(text.substr(at, piece));
  u.finish();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace base = kelvo::base;
  static Maskers maskers;  // the table grows with what the inputs hold
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  try {
    const auto r = kelvo::proxy::MaskRequest(maskers.masker, text);
    check(base::parseJSON(r.body).is_object());
  } catch (const base::Error&) {
  }

  const std::string answer = kelvo::proxy::UnmaskResponse(maskers.masker, text);
  bool object = false;
  try {
    object = base::parseJSON(text).is_object();
  } catch (const base::Error&) {
  }
  if (!object) check(answer == text);

  const std::string whole = stream(maskers.masker, text, text.size() + 1);
  check(stream(maskers.masker, text, 1) == whole);
  check(stream(maskers.masker, text, 7) == whole);
  return 0;
}
