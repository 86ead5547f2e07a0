// A daemon in memory for the fuzz targets: its own state directory, a key
// held in memory, and no upstream ever started (a fuzzed server entry must
// not run a fuzzed command).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/error.h"
#include "net/http_types.h"
#include "server/daemon.h"
#include "vault/keys.h"

namespace kelvo::fuzz {

class MemoryKeys : public vault::KeyStore {
 public:
  std::string Get() override {
    if (key_.empty()) throw base::Error("vault key not found", base::ErrorKind::KeyMissing);
    return key_;
  }
  std::string Name() const override { return "memory"; }
  void Put(std::string_view k) override { key_ = std::string(k); }

 private:
  std::string key_;
};

// A fresh daemon over a fresh directory under $TMPDIR (or /tmp).
class FuzzDaemon {
 public:
  FuzzDaemon() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelvo-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw base::Error("mkdtemp failed");
    dir_ = pattern;
    setenv("KELVO_LISTEN", "127.0.0.1:47999", 1);
    daemon = server::Daemon::New(dir_, keys_);
    daemon->Hub->setConnector([](const base::Context&, const vault::Server&) -> hub::Hub::Connection {
      throw base::Error("no upstreams while fuzzing");
    });
    handler = daemon->Handler();
  }
  ~FuzzDaemon() {
    daemon.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  MemoryKeys keys_;
  std::string dir_;
  std::unique_ptr<server::Daemon> daemon;
  net::Handler handler;
};

// Keeps what a handler writes.
class Recorder : public net::ResponseWriter {
 public:
  net::Headers& header() override { return headers; }
  void writeHeader(int s) override {
    if (code == 0) code = s;
  }
  void write(std::string_view data) override {
    if (code == 0) code = 200;
    body.append(data);
  }
  void flush() override {}
  bool headerWritten() const override { return code != 0; }
  int status() const override { return code; }

  net::Headers headers;
  std::string body;
  int code = 0;
};

}  // namespace kelvo::fuzz
