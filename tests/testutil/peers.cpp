/*
 * Locates Node and the scripts the MCP tests run, and starts loopback servers for them. A failed
 * lookup gives an empty string, so a caller can show missingPeersText() instead of launching
 * nothing. NodeServer's constructor waits until the child has named its port, and LocalServer
 * listens before its thread starts, so url() is usable as soon as either object exists.
 */
#include "testutil/peers.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "base/error.h"
#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"

namespace kelvo::mcp::testing {

using namespace std::chrono_literals;

std::string nodePath() {
  try {
    return base::lookPath("node");
  } catch (const std::exception&) {
    return "";
  }
}

std::string peerScript(const std::string& name) {
  std::string path = std::string(KELVO_TESTS_DIR) + "/node_modules/@modelcontextprotocol/" + name + "/dist/index.js";
  return base::fileExists(path) ? path : "";
}

std::string missingPeersText() {
  return "the npm test peers are not installed: run `npm ci` in " + std::string(KELVO_TESTS_DIR) +
         " (scripts/bootstrap does it), and make sure node is on PATH";
}

std::string fixture(const std::string& name) { return std::string(KELVO_MCP_FIXTURES) + "/" + name; }

std::vector<std::string> nodeEnv() {
  const char* home = std::getenv("HOME");
  return {"PATH=/usr/local/bin:/usr/bin:/bin", std::string("HOME=") + (home ? home : "/tmp"), "LANG=C.UTF-8"};
}

NodeServer::NodeServer(const std::string& script, const std::vector<std::string>& args, const std::string& logPath) {
  ChildOptions options;
  options.command = nodePath();
  options.args = {script};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.env = nodeEnv();
  options.stderrPath = logPath;
  child_ = std::make_unique<ChildProcess>(options);

  // Read the first line on a helper thread, so a fixture that never prints
  // fails the test instead of hanging it.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::string out;
  std::thread reader([&] {
    char buf[256];
    while (true) {
      auto n = child_->read(buf, sizeof buf);
      // An empty result or zero bytes also ends the loop, so a child that closes its output early
      // does not cost the full 30 seconds.
      if (!n || *n == 0) break;
      std::lock_guard lock(mu);
      out.append(buf, *n);
      if (out.find('\n') != std::string::npos) break;
    }
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    // On a timeout the reader may still sit in read(), so the child is interrupted before the
    // join, which would otherwise wait on it.
    if (!cv.wait_for(lock, 30s, [&] { return done; })) child_->interrupt();
  }
  reader.join();
  if (out.rfind("PORT ", 0) != 0) {
    throw base::Error("fixture " + script + " did not report its port; it wrote " + base::quote(out) +
                      "; see " + logPath);
  }
  // For "PORT 4312\n", substr(5) leaves "4312\n" and stoi stops at the newline.
  port_ = std::stoi(out.substr(5));
}

std::string NodeServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

LocalServer::LocalServer(net::Handler handler) : server_(std::move(handler)) {
  server_.listen("127.0.0.1:0");
  thread_ = std::thread([this] { server_.serve(); });
}

LocalServer::~LocalServer() {
  // The shutdown must come before the join, because the thread ends when serve() returns.
  server_.shutdown(2s);
  thread_.join();
}

std::string LocalServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(server_.port()) + path;
}

}  // namespace kelvo::mcp::testing
