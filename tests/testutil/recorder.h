// A response writer that keeps what a handler writes, for driving handlers
// without a socket.
#pragma once

#include <string>
#include <string_view>

#include "net/http_types.h"

namespace kelvo::testutil {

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

}  // namespace kelvo::testutil
