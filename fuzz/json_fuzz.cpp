// The JSON decoder and the raw-text helpers over any bytes: no crash, no
// sanitizer report, and what decodes encodes back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/json_raw.h"

using kelvo::base::Json;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace base = kelvo::base;

  const std::size_t depth = base::jsonDepth(text);
  std::optional<Json> value;
  try {
    value = base::parseJSON(text);
  } catch (const base::Error&) {
  }
  // The quick check agrees with the decoder.
  check(base::validJSON(text) == value.has_value());
  if (value) {
    check(depth <= base::kMaxJSONDepth);
    // What kelvo writes it reads back as the same value.
    const std::string encoded = base::encodeJSON(*value);
    check(base::parseJSON(encoded) == *value);
    check(base::encodeJSON(*value, true).size() >= encoded.size());
    try {
      (void)base::encodeJSON(base::parseOrderedJSON(text));
    } catch (const base::Error&) {
      std::abort();  // the two decoders accept the same texts
    }
    // A complete value is found whole.
    const auto length = base::firstValueLength(text);
    check(length.has_value());
    if (value->is_object()) {
      for (const auto& [key, member] : value->items()) {
        const auto raw = base::rawMember(text, key);
        check(raw.has_value());
        check(base::parseJSON(*raw) == member);
      }
    }
    if (value->is_array()) {
      const auto elements = base::rawElements(text);
      check(elements.has_value() && elements->size() == value->size());
      for (std::size_t i = 0; i < elements->size(); ++i) check(base::parseJSON((*elements)[i]) == (*value)[i]);
    }
    // Rewriting every string as itself changes nothing that decodes.
    const std::string mapped =
        base::mapJSONStrings(text, [](const std::string& s) -> std::optional<std::string> { return s; });
    check(base::parseJSON(mapped) == *value);
  } else {
    // The raw helpers take malformed text too.
    (void)base::firstValueLength(text);
    (void)base::rawMember(text, "mask");
    (void)base::rawElements(text);
    (void)base::mapJSONStrings(text, [](const std::string&) -> std::optional<std::string> { return "x"; });
  }
  if (size > 0 && data[0] == '"') (void)base::decodeJSONString(text);
  return 0;
}
