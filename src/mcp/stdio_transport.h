// The stdio transport: an MCP server run as a child process, one JSON-RPC
// message per line on its standard input and output.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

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
  // Kills the child's whole process group and waits for the reader.
  void close() override;

  pid_t pid() const { return child_->pid(); }

 private:
  void readLoop();
  void reportClosed(const base::Error& why);

  std::unique_ptr<ChildProcess> child_;
  MessageHandler onMessage_;
  CloseHandler onClosed_;
  std::thread reader_;
  std::mutex writeMu_;
  std::atomic<bool> closing_{false};
  std::atomic<bool> ended_{false};
  std::once_flag closedOnce_;
  std::once_flag closeOnce_;
};

}  // namespace kelvo::mcp
