#include "mcp/stdio_transport.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

namespace kelvo::mcp {

namespace {

// How long to wait for the exit status once the server's output has ended,
// so the error can say how it ended.
constexpr auto kExitWait = std::chrono::milliseconds(200);
// How long after the last answer the reader thread leaves the output to
// the callers: a call made meanwhile reads its own answer.
constexpr auto kCallersRead = std::chrono::seconds(1);
// The longest single wait for output with a deadline; a later one is
// waited for in slices of this length.
constexpr auto kLongestPoll = std::chrono::milliseconds(60000);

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
  std::unique_lock lock(readMu_);
  // Our turn: nobody else reads, and either no answer has been awaited for
  // a while or a caller left some to us.
  auto ourTurn = [&] { return !reading_ && (handOff_ || (awaited_ == 0 && Clock::now() >= quietFrom_)); };
  while (true) {
    while (!(closing_ || ended_) && !ourTurn()) {
      // While callers read we look again now and then: when they stop,
      // nobody tells us.
      if (!reading_ && awaited_ == 0) {
        readCv_.wait_until(lock, quietFrom_);
      } else {
        readCv_.wait_for(lock, kCallersRead);
      }
    }
    if (closing_ || ended_) return;
    reading_ = true;
    handOff_ = false;
    // Read on while answers are awaited: their callers wait for us.
    bool more = true;
    do {
      lock.unlock();
      more = readOnce(nullptr);
      lock.lock();
    } while (more && awaited_ > 0 && !closing_);
    reading_ = false;
    if (!more) return;
  }
}

bool StdioTransport::readOnce(const base::Context* ctx) {
  std::string why;
  try {
    int timeoutMs = -1;
    if (ctx != nullptr) {
      if (auto left = ctx->remaining()) {
        timeoutMs = static_cast<int>(std::clamp<std::int64_t>(
            std::chrono::ceil<std::chrono::milliseconds>(*left).count(), 0, kLongestPoll.count()));
      }
    }
    auto n = ctx != nullptr ? child_->read(buf_.data(), buf_.size(), callerWake_.fd(), timeoutMs)
                            : child_->read(buf_.data(), buf_.size());
    // Without output: close() interrupted us and reports the end itself, or
    // the caller's context may have ended.
    if (!n) return true;
    if (*n > 0) {
      deliver(std::string_view(buf_.data(), *n));
      return true;
    }
    if (closing_) return false;
    auto state = child_->waitExit(kExitWait);
    why = state ? "server exited: " + *state : "server closed its standard output";
  } catch (const std::exception& e) {
    why = e.what();
  }
  if (!closing_) reportClosed(ClosedError(why));
  return false;
}

void StdioTransport::deliver(std::string_view data) {
  lines_.feed(data, [&](std::string_view line) {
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

void StdioTransport::awaiting(int delta) {
  std::lock_guard lock(readMu_);
  awaited_ += delta;
  if (delta < 0) quietFrom_ = Clock::now() + kCallersRead;
}

void StdioTransport::readUntil(const std::function<bool()>& answered, const base::Context& ctx) {
  {
    std::lock_guard lock(readMu_);
    if (reading_ || closing_ || ended_) return;
    reading_ = true;
  }
  std::atomic<bool> woken{false};
  {
    auto cancelled = ctx.onCancel([&] {
      woken = true;
      callerWake_.wake();
    });
    while (!answered() && !ctx.done() && !closing_ && readOnce(&ctx)) {
    }
  }
  // The next caller to read starts without this one's cancellation.
  if (woken) callerWake_.clear();
  bool wake = false;
  {
    std::lock_guard lock(readMu_);
    reading_ = false;
    // Answers still awaited by callers who found us reading are the reader
    // thread's to deliver now.
    if (awaited_ > 0 && !closing_ && !ended_) wake = handOff_ = true;
  }
  if (wake) readCv_.notify_one();
}

void StdioTransport::send(const Message& m, const base::Context& ctx) {
  if (ended_ || closing_) throw ClosedError("server connection is closed");
  std::string line = encodeMessage(m);
  // A message is one line. Raw JSON passed through as written (an agent's
  // arguments) may spread over several, and in valid JSON a line break can
  // only stand outside strings, as white space: it becomes a space, or the
  // rest would reach the server as lines of their own.
  if (line.find_first_of("\r\n") != std::string::npos) {
    std::replace_if(line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  }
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
    {
      std::lock_guard lock(readMu_);
      closing_ = true;
    }
    readCv_.notify_all();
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
