// SHA-256 through OpenSSL, which uses the processor's SHA instructions where
// it has them (x86 SHA extensions, ARMv8 crypto): about three times the
// speed of a portable implementation on the texts that masking and the
// archive hash whole.
#pragma once

#include <array>
#include <string_view>

namespace kelvo::base {

using Sha256 = std::array<unsigned char, 32>;

Sha256 sha256(std::string_view data);

}  // namespace kelvo::base
