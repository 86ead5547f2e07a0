#include "mcp/stdio_transport.h"

#include <chrono>
#include <vector>

namespace kelvo::mcp {

namespace {

// How long to wait for the exit status once the server's output has ended,
// so the error can say how it ended.
constexpr auto kExitWait = std::chrono::milliseconds(200);

}  // namespace

StdioTransport::StdioTransport(const ChildOptions& options) : child_(std::make_unique<ChildProcess>(options)) {}

StdioTransport::~StdioTransport() { close(); }

void StdioTransport::start(MessageHandler onMessage, CloseHandler onClosed) {
  onMessage_ = std::move(onMessage);
  onClosed_ = std::move(onClosed);
  reader_ = std::thread([this] { readLoop(); });
}

void StdioTransport::reportClosed(const base::Error& why) {
  ended_ = true;
  std::call_once(closedOnce_, [&] {
    if (onClosed_) onClosed_(why);
  });
}

void StdioTransport::readLoop() {
  LineSplitter lines;
  std::vector<char> buf(64 * 1024);
  std::string why;
  try {
    while (true) {
      auto n = child_->read(buf.data(), buf.size());
      if (!n) return;  // close() interrupted us; it reports the end itself
      if (*n == 0) break;
      lines.feed(std::string_view(buf.data(), *n), [&](std::string_view line) {
        Parsed parsed;
        try {
          parsed = parseMessages(line);
        } catch (const ProtocolError& e) {
          // Servers print stray text to stdout now and then; but an answer
          // we cannot read still ends the request that waits for it.
          if (auto failed = unreadableResponse(line, e)) onMessage_(std::move(*failed));
          return;
        }
        for (auto& m : parsed.messages) onMessage_(std::move(m));
      });
    }
    if (closing_) return;
    auto state = child_->waitExit(kExitWait);
    why = state ? "server exited: " + *state : "server closed its standard output";
  } catch (const std::exception& e) {
    why = e.what();
  }
  if (!closing_) reportClosed(ClosedError(why));
}

void StdioTransport::send(const Message& m, const base::Context& ctx) {
  if (ended_ || closing_) throw ClosedError("server connection is closed");
  std::string line = encodeMessage(m);
  line += '\n';
  std::lock_guard lock(writeMu_);
  try {
    child_->write(line, ctx);
  } catch (const base::Error& e) {
    if (ctx.done()) throw;
    auto state = child_->exitState();
    if (state) throw ClosedError("server exited: " + *state);
    throw ClosedError(e.message());
  }
}

void StdioTransport::close() {
  std::call_once(closeOnce_, [this] {
    closing_ = true;
    child_->interrupt();
    child_->closeStdin();
    child_->kill();
    if (reader_.joinable()) {
      // A handler that closes the transport runs on the reader itself.
      if (reader_.get_id() == std::this_thread::get_id()) {
        reader_.detach();
      } else {
        reader_.join();
      }
    }
    reportClosed(ClosedError("connection closed"));
  });
}

}  // namespace kelvo::mcp
