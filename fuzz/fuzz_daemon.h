// A daemon in memory for the fuzz targets: its own state directory, a key
// held in memory, and no upstream ever started (a fuzzed server entry must
// not run a fuzzed command).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/error.h"
#include "server/daemon.h"
#include "testutil/mem_keys.h"
#include "testutil/recorder.h"

namespace kelvo::fuzz {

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

  testutil::MemKeys keys_;
  std::string dir_;
  std::unique_ptr<server::Daemon> daemon;
  net::Handler handler;
};

using testutil::Recorder;


}  // namespace kelvo::fuzz
