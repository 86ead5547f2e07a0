// Helpers for the MCP tests: the npm test peers under tests/node_modules,
// Node fixture servers from tests/mcp/fixtures, and an HttpServer of ours
// on a free loopback port.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mcp/child_process.h"
#include "net/http_server.h"

namespace kelvo::mcp::testing {

// The node executable, or "" when it is not on PATH.
std::string nodePath();
// tests/node_modules/@modelcontextprotocol/<name>/dist/index.js, or ""
// when the package is not installed.
std::string peerScript(const std::string& name);
// Why a peer is missing and what to do about it.
std::string missingPeersText();
// A script in tests/mcp/fixtures.
std::string fixture(const std::string& name);

// The minimal environment the Node processes of the tests get.
std::vector<std::string> nodeEnv();

// A Node fixture server that prints "PORT <n>" once it listens on
// 127.0.0.1; killed with its process group at the end.
class NodeServer {
 public:
  // Throws base::Error when the script does not report its port in time.
  NodeServer(const std::string& script, const std::vector<std::string>& args, const std::string& logPath);
  std::string url(const std::string& path = "/mcp") const;
  int port() const { return port_; }

 private:
  std::unique_ptr<ChildProcess> child_;
  int port_ = 0;
};

// An HttpServer on a free 127.0.0.1 port, serving on its own thread.
class LocalServer {
 public:
  explicit LocalServer(net::Handler handler);
  ~LocalServer();
  std::string url(const std::string& path = "/mcp") const;

 private:
  net::HttpServer server_;
  std::thread thread_;
};

}  // namespace kelvo::mcp::testing
