/*
 * Tests a length-preserving cipher that works in place on a byte buffer under a 32-byte key and a
 * 32-byte tweak. Fixed vectors pin its output to published values. Generated messages then check
 * what the vectors can't: that decryption undoes encryption at awkward lengths, that a small
 * change spreads over the message, that too short input is refused, and that one object can serve
 * several threads. Hex text becomes buffers through fromHex and array32, while pattern computes
 * its bytes from an index and a seed, so the same input goes in on every run.
 */
#include "chats/adiantum.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace kelvo::chats {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Turns two hex digits at a time into one byte, so "67c9" gives 103 and 201. The bound i + 1 <
// size leaves out a lone last digit, and an empty string gives an empty buffer. std::stoi throws
// if a pair doesn't start with a number.
Bytes fromHex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Copies into a zeroed array, so fewer than 32 bytes leave zeros at the end. The input must not
// hold more than 32 bytes, because std::copy is bounded by the source alone.
std::array<std::uint8_t, 32> array32(const Bytes& b) {
  std::array<std::uint8_t, 32> a{};
  std::copy(b.begin(), b.end(), a.begin());
  return a;
}

// Test vectors of adiantum(xchacha12,aes) published with the Adiantum
// reference code (google/adiantum, benchmark/testvectors/adiantum_testvecs_linux.h):
// lengths with an empty, a padded, a one-chunk and a several-chunk NH input.
struct Vector {
  // Message length in bytes, the same for plaintext and ciphertext since the cipher adds nothing.
  // The test checks the decoded strings against it.
  std::size_t length;
  // Hex text like the other strings here; the 64 digits decode to the 32 bytes that array32
  // expects.
  const char* key;
  const char* tweak;
  // Long values are written as adjacent literals, which the compiler joins into one string, so
  // there must be no comma between the pieces.
  const char* plaintext;
  const char* ciphertext;
};

// Adiantum sets the last 16 bytes of a message apart and hashes the rest, so these lengths give NH
// inputs of 0, 15, 112, 496 and 1520 bytes. The 15 bytes need padding to a 16-byte unit, 112 and
// 496 fit in one 1024-byte chunk, and 1520 takes a full chunk and a second one of 496.
const Vector kVectors[] = {
    {16,
     "9eebb2493c1cf5f46a99c2c4dfb1f4dd752057ea2c4fcdb2a53d7b491eabfd0f",
     "df63d4abd249f3d8338137607dfa7308d8496d80e82f6254eb0ea9395b457f8a",
     "67c9f23084418e43fbf3b33e79367fe8",
     "6d32861867860f3f967c9d280d53ec9f"},
    {31,
     "362b5797f85dcd995f1a5a441d920f27cc16d72b856399d3ba96a1dbd26068da",
     "ef5869b12c5e9a4724c1b169e112938f433d6d00db5ed8d9129afed9ff2daac4",
     "5ea8681985981223260accdb0a04b9df4db3487bb0e3c819435a4606942df2",
     "c7c6f1738fc4ff4a39be78be8d28c8894663e70c7d87e84ec9187bbe186050"},
    {128,
     "a52824341a3cd8f705918fee851f357f803dfc9b94f6fc9e190900a904314f11",
     "a1ba4995ff346db8cd875d5efdea85db8a7b5eb25d57dd62aca98c41429475b7",
     "69b4e88c37e86782f1ec5d04e5149113dff2871b69811d71709e9c3bde497011"
     "a0a3db0d544f6669d7db80a7709268ce81042cc6abaee56015e96fefaa8fa7a7"
     "638ff2f077f1a8eae1b71f9eab9e4b3f07875b6fcda8afb9fa700b52b8a8a79e"
     "075fa60eb39b791379c33e8d1c2c68c8511d3c7b7d79772a5665c5542328b003",
     "9e16abed4ba7425ac6fb4e76ffbe03a00fe3adbae4982b0e2148a0b865482748"
     "845454b29a947be64b29e9cf0591801a3af34196851d9f74515663fa7c288549"
     "f72ff9f21846f53380a33cceb25793f5aebda9f57b30c49366e0307716e4a031"
     "ba70bc6813f5b09ac1fc7efe55805c4874a6aaa3acdcc2f58dde34867860758d"},
    {512,
     "d381721823ff6f4a2574290d518a0e13c1535d308dee750d14d669c915a90c60",
     "659bd4a87d291df4c4d69b6a28ab64e2628197c581aaf944c1725982af16c82c",
     "c76b526a10f0cc09c1121d6d21a678f505a3696091369857ba0c14ccf32d7303"
     "c6b25fc81627375dd00b87b250947b5804f4e07f6e578ec94184c1b17e4b9112"
     "3a8b5d50827bcbd99ad94e1806239ed4a52098efb5dae5c08a6a837715841eae"
     "78949ddfb7d1ea67aab01415fa672184d3412aceba4b4ae89562a955f080adbd"
     "abafdd4fa57c1336ed5e4f72ad4bf1d0884eec2c88105eea12c0160129a3a055"
     "aa68f3e99d3b0d3b6decf8a02df0908d1ce288d42471f9b3c19fc5d67670c52e"
     "9cacdb90bd8372ba6eb5a55383a9a5bf7d060e3c2ad204b51e19380916d2821f"
     "751856b8960ba6f9cf62d9325da9d71dece4df1bbef136eee37bb52feef8533d"
     "6ab770a9fc9c5725f28910d3b8a88c30ae234f0e13664fe1b6c0e4f8ef93bd6e"
     "15856be360811d68d731878909abd5961df36d6780ca07315da7e4fb3ef29b33"
     "5218c830fe2dca1e79927a605cb65887a436a267928ba4b7f186dfdcc07e8f63"
     "d2a2dc78eb4fd89647cab891f9f794215f9a9f5bb840414b66696a72d0cb70b7"
     "93b5379605374fe58ca75a4e8bb784eac7fc196e1f5aa1ac187d523bb3346299"
     "e49e31043fc08d84177c25485267112767bb5a85ca56b25ce6ecd5963d15fcfb"
     "2225f413e5934b9a77f15218fa165e490345a808fab34192795033cad0d74255"
     "c39a0c4ed9a43c86809f53d1a42ed1bcf1546e93a465998edf29c0646307bbea",
     "1597d08618039c51c51136621392e6732979dea1003e0864171abcd5fe330e0c"
     "7c94a7c63cbeaca289e6bcdf0c33274246732fba4ea6468fe4ee39634265a388"
     "7aad3323a9a7207f0be66ac360da9eb4d6078a7726d1ab449955035eed8d7bbd"
     "c821b721303fc0b5c8ec6c23a6a36df1300ad0a6a92869ae2ae654ac829d6a95"
     "6f0644c55a776eecf8f863b2e6aabd8e0e8a620003c884dd474ac355bab7e7df"
     "08bf62f5e8bcb611e4cbd0667432cfd4f8518039140512db8793e226309c3a21"
     "e5d038578015e4085805497de6927770fb1e2d6a8400c868f71addf07b381ed8"
     "2c787861cfe3de691fd503d51ab4cf03c87a706835b4f6be9062b2289986f544"
     "99eb31cfcadfd021d660f70f40b480b7abe19b45ba66daeedd04124098e169e5"
     "2b9c5980e77bcc63a6c03aa9fe8af9621134619435fef299fdee19ea95b612bf"
     "1bdf021acc3e7e6578741050296328ea6babd4064d152431c70ac916b648f0bf"
     "49db6871318f87e2130564d6220cf83684243e695eb89e16736c831ee09f9eba"
     "e55921331ba926c2c7d93073b6a6738219fa444d408b69049474ea6eb3094701"
     "2ab978344311edd68c95651b8567a540ac9c054b574aa9960fdd4fa1e0cf6ec7"
     "1beda2b4568c096ea665d75581b7ed119b4075a86b56af168b3df4cbfed51d3d"
     "85c2c0de43394a96ba8897c0d6000e2721b02152baa737aaccbf95a8f4d091f6"},
    {1536,
     "ebe5113a72eb10be70cfe3eac274a448290f8f3fcf4c282a4e1e3cc3279f1613",
     "843ea27c0672b2ad887665b41a29271245b68d0e4b8704fcb5cd1c4de806f1cb",
     "8eb6079b7ce4a4a2416c241dc0774ed94aa42cb6e455027fc4ecabc25c634092"
     "382462db6582107f21a5393a3f387ead6c7bc93f898fa808bd31573c7a456730"
     "a9275834bee3a4c3ffc29f43f004ba1eb6f3c4ce097a2e427dad97c9779a3a78"
     "6caf7c2a46b441861a20f25b1a60c9c4475d10a4d2156a194fd55137d506701a"
     "3e78f02eaab52abd83097ccb29acd79cbf80fd9dd4cf64caf8c9f1772ebb3926"
     "acd9bece247fbba282baeb5f65c5f1568a52024d45236debb0607bd86eb298d2"
     "af76f2339bf3bb95c050aac747f6b3f37716cb1495bf1d32450c75522ce8d731"
     "c087b0973030c55e50706eb04b4e381946ca386aca7dfe05c8807c146c24b542"
     "28044cff9820081090310378d8a1e6f952c2fc3ea768ceeb595debd8644ef88b"
     "2462cf173684c072604f3e47da723b0ece0ba99c51dca5b97173084e2231fd88"
     "29fc8d173a7ae5b90b9c6ddbcedbde81735a169d3c7288511016f3116e325f4c"
     "87ce882cd2aff5b7d822edc9ae687fc53062bec9e027a1b557743660b86b8cec"
     "14aded69c9d8a55b38075bf33e744890611723dd44bc9d120a3a63b2ab86b867"
     "85d6b25dde4ac1732a7c538ed67d0ee43babc53d327918b7d6504df08a37bbd3"
     "8dd808d77daa2452f790e3aad6497a47ec37ad748bc1b7fe4f701462228c63c2"
     "1c4e38c363b7bf53bd1faca694c581fae0eb81e9d91d323c8512ca6165d166d8"
     "e20ec3a3ff0dd3eedfcc3e01f59b455c33b5b08d361adff8a381bedb3d4bf6c6"
     "df7fb089bd393250bbb2e35cbb4b1898086651e74dfbfc4e22426f61db7f2788"
     "293f02a9c68330cc8bd5647b7c7616beb68b26b88316f26bd1dc206b425aef7a"
     "a960b81ad30d4ecb756bc58043387fad9c56d9c4f10174f016538d69bef25d92"
     "3438c884f91afc2616cbae7d382167744c40aa6b97e0b02ff53ef6e224c822a4"
     "a888278644755b2934084ba1fe0c26e5ac26f6210cfbde14fed7beee4893d699"
     "569ccf22ada25341fd58a168dcc4ef20a1eecf2b43b657d8fe018025dfd23544"
     "0d1515c3fc49bfd0bf2f958109a6b6d72103fe52b7a8324d751e4644bc2b6104"
     "1b1ceb39868fe949ce78a55e67c5e9ef43f8f135224361c127b509b2b8e15e26"
     "ccf36fb2b755309887fce7a8c89486a1d9a03c7416b32598bac6844a27a658fe"
     "e1680430c8db44524eb2a46ff763f2d663361704f806dbeb9917a51b6190a39f"
     "05ae3ee4dbc81c8e772788dfd3225ac59cd622f8c4d8929d16cc54253b6fdbc0"
     "78d8e3b30369d75df8080463619d76f9ad1dc4309f75896bfb62baaecb1b6ce5"
     "7eea586baece9b484b80d45e7153a72473caf53ebb5ed31c33e3ec5ba0329d25"
     "0e0c28293951c570ec608f77fc067a3319d57a6e94eaa3eb13a42e09d8816583"
     "03638bb5c989987369538eabf1d22f67bda6166ed08bc12593d2507c1fe111d0"
     "580d2f72e75edba2559ae00921ac61854b2095736326e3834b5b400314b04416"
     "bde00eb76656d730b3fd8ad3da6aa73d980911b70006245af74294a60eb16d48"
     "74b1a7e6920a159af5fa551a6cdd7108d0f78d0e7c674dc6e6de7888883c5e23"
     "46d225a4fba3263f2bfd9c20da72e1818fe6ae081d6715de86691dc61e6db75c"
     "dd43725a7da7d8d71e66c590f6517691b3e339817508fac50670691b2c2074e0"
     "53b00c9ddaa95bdd1c386c9e3bc47a82939ebb75fb194a55657a3cdacb665c13"
     "1797e8bdae24d976fb8c73debdb41be0b92ce8e01d3fa82c1e815b77e7df6d06"
     "7c9af02b5dfc86d5b1adbca873486167d6bac8e8e2b8ee4036223e61f6c816e4"
     "0e88ad715358e16c8f4f894b3e9c7fe9adc228c23a29f3eca92839bac286e106"
     "f38be3950c87b81b72358e8f6d18c81ca55d579d738abb9e210512d7e0211c16"
     "3a9585bcb0710b366c448def3bec3f8e24a9e3a76323ca096296790c810541f2"
     "072026e58e105403057bfe0ccc8c50e5ca334d487a03d5644909f25c5dfe2b30"
     "bf2914298b9b7c964707864d4e4df147d1102aa8d3158cf22ff43adfd0a7cb5a"
     "ad99394adf60bef9914ef594efc55632338678a3d64c297ce8ac06b5f5015c9f"
     "02c8e8bf5c1a7f4d28a5b9daa95ee74bf43de91d28aa1a8a76c86c19613c9e29"
     "cdbeffe01cb867b5a446f8b98aa2f67cef23730ce9720a0d9b40d8fb0c9caba8",
     "cb78879cc713c130dd2c7db297ab066947878a122b5d86d72ee67a0d585de701"
     "780effc7c5d294d6dd6b381fa4e33de7c58ab5be65112be12b8e84e8e0007fdd"
     "1515abbd2294f7ce996ffd0e9b16ebeb24c7bbc6e16c57ba84ab16f257d6429d"
     "56925b4418d4a21b1ea9dc7a1688c44f6d779a2e82a9c3eea4ca051b0edc4896"
     "d050211f46c7c77053cd1e4e5f2d4bb286e53ae61dec7b9d8fd641c6bb004fe6"
     "02470773506bcfb29e1c01c909ccc35227e663e05b55604d72d0da4beccb725d"
     "374af5b8d9e20810f3b9dc07c00210149fe68fc4c4e1397b47eaae7cdd27a84c"
     "6b0f4cf8ff164ecbec88330d15108266a73d2cb6bc2ee4ce4c2f4b460f6778a5"
     "ff6a7d0d5e6dabfb5999d81f30d433e87d11aee3bad03fa7a55e43daf30f3a5f"
     "bab047b20860f4ed35230ce94f81c4c5a835dc99523319d400018d5a10823978"
     "fc7224634a38c56ffeec2f260c3c1cf64d997a7759fe10a5a135bf2f15fa4e52"
     "e6d51c889075d5ccdb2ab1f0705489c7eb1d6e6145a35048cddb32ba7f6bafef"
     "50cb0d36f7293a100273ca8f3f5d8217919ad81515e3e14143ef85a6b0c73b0f"
     "f0a5aa6677705e70ce17846845392c25c6c15f7ee8fae43a47517b9d54849804"
     "5ff75f3c34e7a31deab76d05ab28e42cb17f08a85d07bffe3972448751c573e4"
     "9a5fdd46bc4eb139e478b8bfdc5b889bc13fd9d0b35adfaa536a916d2a09f00b"
     "5ee8b2a0b473071dc83384e6dae6add6ad91014e1442342ce5f99921561f6c2b"
     "4ce3d59e04dc9a16d154e9c2f7c0d5062fa1382a558823f8b0db8732c94eb00c"
     "c5057858a12e757568dceadd0c33165ee7dcfd4274beae603c374b27f52c5f55"
     "4a0b64fda201659c279f5e87d5958866098442ab00e258c39745f193e234373d"
     "fe938c17b9796506f758e51b3b4eda3617e356ec260f2efad1b92b3e7f1de34b"
     "67df435310baa3fb5d5ad8c4ab197e12aa83f1c0a1e0bf725fe86839ef1abeee"
     "6f477919edf2a14ae5fcb558ae6382cb160b94bb3e0249c43c33f1ec1b11719b"
     "5b80f16f881c0536a8d8ee44b518c31462ba98b9c02a7093b3d81169951d437b"
     "39c19105c4e31ec21e5de7debefdae994b8f831ef49bb02b666e62248de01b22"
     "59ebbd2a6b2e37179e1f66cb66b4fb2c36225d7356c1b027e0f01be4478bc6dc"
     "7c0c3d29cb3310fec3c31eff4c9b2786e2b0afb789ce6169e7003e92ea5f9ec1"
     "fa6b20e2412382eb07764c4c2a9633be89a9a8b99a7d271848237046f387a791"
     "58b874baedc6b2a14db6439ae1a241a535d3908ac74db7880be3749f84fcd973"
     "f2860cadeb5d70ac6507148e57f6dcb4c2027cd689e28a3e8e083c1237afe1a8"
     "04115cae5a2b60a0033c7aa23892bece09a25e0fc2b2b506c297979b092f04fe"
     "2ce7a3c442e9a340a552072c3b891aa528b19305980c2f3dc6f583ac241d289f"
     "32664d70b7e0abb875c5f3d27b263eec64e6f770e7f8108e67d2b3876940069a"
     "2f6a1afd620cee312ebe589777d109081f8d422934d5d8b51fd72118e3e72e4a"
     "42fcdb19e9eeb922ad5c07e9c807e5e995a20d3046e2655101a57485e2526e07"
     "c9f53309de7862a9302ad386e5462e60ff74b05fec76b7d15e4d61973c9c99c3"
     "41652147f9b106ec18f83fc738fa7b1462796a0b0cf52cb7abcf63496d1f46a8"
     "bc7d4253756bca38ac8be7a1a192196b0d75805b7d358670126be53ee585a0a4"
     "d6775e4d245784a9e5a4bf25fb36653b813961ec5e4a7e105819135c0f79eccf"
     "bb5f6921c3a75aff3bc7859b47bc3eadbf5460b65b3ffc5068837624b0c33f93"
     "0dce360a589dcce952bbd00b65e50f628216aad2ba5a4cd067b54e841c026ea3"
     "aa225496c8d99c581563f4981aa1d911642556b5038e29857588d1d2e4e62748"
     "139c2baafbd36e2ce6d4e48bd9f7011646f95c887a939e2da6eb012a72e47fb4"
     "780c5018d38e65a71bf9285d8970962fa1c29b34fc7c276393e6e3a49d17977e"
     "13799c4b2c23912c4fb11d4bb4616ee83235c3417a5060c83ed83f38fcc2a2e0"
     "3a21258fc222ed0431b87269af6c6dab2516958792c7463f47056cada0a61df0"
     "662e011ac3bee4f651eca39581e1ccabc171650ae653fbb85369ad8bab8ba7cd"
     "8f150125b11f9c3b9b47ad3838896b1c8a33dd8a0623060b7f70be7ea180bc7a"},
};

// Both directions start from the published bytes. A mere round trip would also pass with a cipher
// whose encryption and decryption share the same mistake.
TEST(AdiantumTest, MatchesPublishedVectorsBothWays) {
  for (const Vector& v : kVectors) {
    // Names the vector in every failure message below, which would otherwise show just the long
    // buffers.
    SCOPED_TRACE("length " + std::to_string(v.length));
    const auto key = array32(fromHex(v.key));
    const auto tweak = array32(fromHex(v.tweak));
    const Bytes plaintext = fromHex(v.plaintext);
    const Bytes ciphertext = fromHex(v.ciphertext);
    // Catches a damaged table entry before the cipher runs. ASSERT leaves the test here, so a
    // wrong length isn't reported as a cipher failure.
    ASSERT_EQ(plaintext.size(), v.length);
    ASSERT_EQ(ciphertext.size(), v.length);
    const Adiantum cipher(key);

    // The cipher overwrites the buffer it is given, so it works on a copy and the expected values
    // stay intact.
    Bytes data = plaintext;
    cipher.Encrypt(tweak, data);
    EXPECT_EQ(data, ciphertext);
    // Starts again from the published ciphertext rather than from the result above, so decryption
    // is judged on its own even when encryption failed.
    data = ciphertext;
    cipher.Decrypt(tweak, data);
    EXPECT_EQ(data, plaintext);
  }
}

// Byte i is seed + 7i + i/256, modulo 256. As 7 is odd, 256 bytes in a row take every value once,
// and the i >> 8 term shifts each further block by one. With seed 3 the bytes at 0, 1, 256 and 257
// are 3, 10, 4 and 11. Blocks would repeat only after 65536 bytes, the longest message used here,
// so swapped or repeated blocks show up.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(seed + i * 7 + (i >> 8));
  return b;
}

// Lengths at the edges of the NH chunk (1024) and unit (16) and of pages.
const std::size_t kLengths[] = {16, 17, 31, 32, 33, 1039, 1040, 1041, 1055, 2064, 4096, 4111, 4112, 65536};

// Uses a single cipher object for all the lengths, so state left over from one message would spoil
// the next one too.
TEST(AdiantumTest, RoundTripsAndDiffusesOverTheWholeMessage) {
  const auto key = array32(pattern(32, 1));
  const auto tweak = array32(pattern(32, 2));
  const Adiantum cipher(key);
  for (std::size_t n : kLengths) {
    SCOPED_TRACE("length " + std::to_string(n));
    const Bytes plain = pattern(n, 3);
    Bytes enc = plain;
    cipher.Encrypt(tweak, enc);
    // Decrypts a copy, because enc is the reference that the changed messages are compared with
    // further down.
    Bytes dec = enc;
    cipher.Decrypt(tweak, dec);
    EXPECT_EQ(dec, plain);

    // A wide block: one changed byte anywhere, or another tweak, changes
    // (almost) every byte of the output.
    auto differing = [&](const Bytes& other) {
      std::size_t d = 0;
      // The comparison yields 0 or 1, so d ends as the number of positions where the two outputs
      // differ. The other buffer must be n bytes long as well.
      for (std::size_t i = 0; i < n; ++i) d += other[i] != enc[i];
      return d;
    };
    // Tries the first byte, the middle, the first byte of the last 16 and the very last byte, so
    // both the hashed part and the final block are touched. For n = 16 the positions are 0, 8, 0
    // and 15; n - 16 can't wrap below zero because 16 is the shortest length.
    for (std::size_t pos : {std::size_t(0), n / 2, n - 16, n - 1}) {
      Bytes changed = plain;
      // Flips one bit, the smallest change a message can have.
      changed[pos] ^= 0x01;
      cipher.Encrypt(tweak, changed);
      // Unrelated random bytes still agree in about 1 of 256 places, so asking for all n to differ
      // would be too strict. The integer division gives 14 for n = 16, which means at least 15
      // bytes must differ. The inputs are fixed, so the outcome doesn't vary between runs.
      EXPECT_GT(differing(changed), n * 9 / 10) << "byte " << pos;
    }
    auto otherTweak = tweak;
    // Changes the top bit of the last tweak byte, which would go unnoticed if the cipher read only
    // the front of the tweak.
    otherTweak[31] ^= 0x80;
    Bytes tweaked = plain;
    cipher.Encrypt(otherTweak, tweaked);
    EXPECT_GT(differing(tweaked), n * 9 / 10);
  }
}

// Both directions must refuse a message under 16 bytes by throwing.
TEST(AdiantumTest, RefusesMessagesShorterThanOneBlock) {
  const auto key = array32(pattern(32, 1));
  const std::array<std::uint8_t, 32> tweak{};
  const Adiantum cipher(key);
  // One byte below the shortest accepted length, which the tests above cover with n = 16.
  Bytes data(15);
  // EXPECT_THROW checks the type alone, so the exception is caught by hand to look at its kind as
  // well. If nothing is thrown, FAIL returns from the test and the decryption check below doesn't
  // run.
  try {
    cipher.Encrypt(tweak, data);
    FAIL() << "no error";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.kind(), base::ErrorKind::InvalidInput);
  }
  EXPECT_THROW(cipher.Decrypt(tweak, data), base::Error);
}

// Four threads use the same const object at once. Scratch data kept inside the cipher would be
// overwritten by another thread and show up as a wrong result.
TEST(AdiantumTest, OneCipherServesManyThreads) {
  const auto key = array32(pattern(32, 9));
  const Adiantum cipher(key);
  std::array<std::uint8_t, 32> tweak{};
  // Holds the plaintext first and is then encrypted in place, before any thread exists, so the
  // reference comes from undisturbed use.
  Bytes expected = pattern(4096, 5);
  cipher.Encrypt(tweak, expected);

  std::vector<std::thread> threads;
  // One counter per thread, so no lock is needed as long as the vector isn't resized meanwhile.
  // The elements are int because vector<bool> packs several flags into one word, which the threads
  // would then share.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop goes on changing it, while the rest is captured by reference
    // and has to outlive the threads. Expectations are left to the main thread; the workers only
    // count.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        Bytes data = pattern(4096, 5);
        cipher.Encrypt(tweak, data);
        // Adds 1 for a wrong ciphertext, and the line after the decryption adds 1 for a wrong
        // plaintext, so a thread makes 400 checks in its 200 rounds.
        mismatches[t] += data != expected;
        cipher.Decrypt(tweak, data);
        mismatches[t] += data != pattern(4096, 5);
      }
    });
  }
  // Must come before the counters are read and before the captured locals go away. Destroying a
  // thread that hasn't been joined would also end the whole program.
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
}  // namespace kelvo::chats
