// The stdio transport: an MCP server run as a child process, one JSON-RPC
// message per line on its standard input and output.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/platform.h"
#include "mcp/child_process.h"
#include "mcp/transport.h"

namespace kelvo::mcp {

class StdioTransport : public Transport {
 public:
  // Starts the child (see ChildOptions). Throws base::Error when it cannot be
  // started.
  explicit StdioTransport(const ChildOptions& options);
  // Closes: kills the child's process group.
  ~StdioTransport() override;

  void start(MessageHandler onMessage, CloseHandler onClosed) override;
  void send(const Message& m, const base::Context& ctx) override;
  void awaiting(int delta) override;
  void readUntil(const std::function<bool()>& answered, const base::Context& ctx) override;
  // Kills the child's whole process group and waits for the reader.
  void close() override;

  pid_t pid() const { return child_->pid(); }

 private:
  using Clock = std::chrono::steady_clock;

  void readLoop();
  // One read of the server's output by the thread that holds the turn to
  // read, its messages handed on; with a caller's ctx the read also ends
  // when ctx does. False once the output has ended (reported as closed).
  bool readOnce(const base::Context* ctx);
  void deliver(std::string_view data);
  void reportClosed(const base::Error& why);

  std::unique_ptr<ChildProcess> child_;
  MessageHandler onMessage_;
  CloseHandler onClosed_;
  std::thread reader_;
  std::mutex writeMu_;

  // Who reads the output. The reader thread does while no answer is
  // awaited; a caller waiting for an answer does while nobody else reads,
  // and the reader thread stays out of the way until the calls have been
  // quiet for a while. Guarded by readMu_.
  std::mutex readMu_;
  std::condition_variable readCv_;  // wakes the reader thread
  bool reading_ = false;            // someone has the turn to read
  int awaited_ = 0;                 // requests whose answers are awaited
  bool handOff_ = false;            // a caller left answers awaited for the reader thread
  Clock::time_point quietFrom_{};   // the reader thread reads again from then on
  // The turn's own state: only the thread that has the turn touches these.
  LineSplitter lines_;
  std::vector<char> buf_ = std::vector<char>(64 * 1024);
  base::Wakeup callerWake_;  // ends a caller's read when its context is cancelled
  std::atomic<bool> closing_{false};
  std::atomic<bool> ended_{false};
  std::once_flag closedOnce_;
  std::once_flag closeOnce_;
};

}  // namespace kelvo::mcp
