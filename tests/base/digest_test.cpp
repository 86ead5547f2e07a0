#include "base/digest.h"

#include <gtest/gtest.h>

#include <string>

#include "base/strings.h"

namespace kelvo::base {
namespace {

std::string hexOf(const Sha256& d) { return hexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())); }

// The published SHA-256 examples (FIPS 180-2), and a text long enough to
// take the processor's many-block path.
TEST(Sha256, PublishedVectors) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 20));
    EXPECT_EQ(hexOf(sha256(c.in)), c.want);
  }
}

}  // namespace
}  // namespace kelvo::base
