// A stand-in admin daemon on 127.0.0.1 that records every request and
// answers canned JSON, for driving the real binary's daemon commands.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "net/http_server.h"

namespace kelvo::e2e {

struct Recorded {
  std::string method, target, body, auth;
};

class FakeAdmin {
 public:
  FakeAdmin() : server_([this](net::ResponseWriter& w, net::Request& r) { handle(w, r); }) {
    server_.listen("127.0.0.1:0");
    thread_ = std::thread([this] { server_.serve(); });
  }
  ~FakeAdmin() {
    server_.shutdown(std::chrono::seconds(1));
    thread_.join();
  }
  std::string addr() const { return server_.address(); }

  // The reply to "METHOD target"; anything else gets 200 {"ok":true}.
  void answer(const std::string& request, int status, const std::string& body) {
    std::lock_guard lock(mu_);
    replies_[request] = {status, body};
  }
  std::vector<Recorded> requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void handle(net::ResponseWriter& w, net::Request& r) {
    std::pair<int, std::string> reply{200, R"({"ok":true})"};
    {
      std::lock_guard lock(mu_);
      seen_.push_back({r.method, r.target, r.body, r.headers.get("Authorization")});
      if (auto it = replies_.find(r.method + " " + r.target); it != replies_.end()) reply = it->second;
    }
    w.header().set("Content-Type", "application/json");
    w.writeHeader(reply.first);
    w.write(reply.second + "\n");
  }

  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> replies_;
  std::vector<Recorded> seen_;
  net::HttpServer server_;
  std::thread thread_;
};


// A recorded request's JSON body; null when it had none.
inline base::Json bodyOf(const Recorded& r) { return r.body.empty() ? base::Json() : base::parseJSON(r.body); }

}  // namespace kelvo::e2e
