// JSON-RPC messages as an agent or an upstream may send them: decoding,
// re-encoding, the line splitter and the error answer for unreadable
// responses take any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "mcp/jsonrpc.h"

namespace mcp = kelvo::mcp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const mcp::Parsed parsed = mcp::parseMessages(text);
    for (const auto& m : parsed.messages) {
      // A message read is written again as one that reads the same.
      const std::string wire = mcp::encodeMessage(m);
      const mcp::Parsed again = mcp::parseMessages(wire);
      if (again.messages.size() != 1 || again.batch) std::abort();
      if (mcp::encodeMessage(again.messages[0]) != wire) std::abort();
      (void)mcp::toJson(m);
    }
  } catch (const mcp::ProtocolError& e) {
    (void)mcp::unreadableResponse(text, e);
  } catch (const kelvo::base::Error&) {
  }

  mcp::LineSplitter lines(4096);
  try {
    lines.feed(text, [](std::string_view line) {
      try {
        (void)mcp::decodeMessage(mcp::parseMessageJSON(line), line);
      } catch (const kelvo::base::Error&) {
      }
    });
  } catch (const kelvo::base::Error&) {
  }
  return 0;
}
