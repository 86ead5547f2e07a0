// HTTP requests as a local process may send them to the daemon: the request
// reader takes the bytes in pieces (as reads deliver them), and every
// request it completes goes through the daemon's admission, as the server
// does before it reads a body. Nothing may crash, and a request is either
// refused from its head or admitted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_daemon.h"
#include "net/http_parse.h"

using namespace kelvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::FuzzDaemon* d = new fuzz::FuzzDaemon();
  if (size == 0) return 0;
  // The first byte sets the size of the pieces, the rest is the stream.
  const std::size_t piece = 1 + data[0] % 64;
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  net::RequestReader reader(8 << 10, 64 << 10);
  net::RequestReader::State st = net::RequestReader::State::NeedMore;
  bool admitted = false;  // the current request passed admission
  for (int requests = 0; requests < 16;) {
    if (st == net::RequestReader::State::NeedMore) {
      if (stream.empty()) break;
      const std::string_view next = stream.substr(0, piece);
      stream.remove_prefix(next.size());
      st = reader.feed(next);
      continue;
    }
    if (st == net::RequestReader::State::Error) {
      const int status = reader.errorStatus();
      if (status != 400 && status != 413 && status != 431) std::abort();
      break;
    }
    if (!admitted) {
      net::Request req;
      if (!reader.head(req)) break;
      req.remoteAddr = "127.0.0.1:40000";
      fuzz::Recorder w;
      (void)d->daemon->Admit(w, req);
      if (w.headerWritten()) {
        // Refused from the head: a client error, and the body is never read.
        if (w.code < 400 || w.code >= 500) std::abort();
        break;
      }
      admitted = true;
    }
    if (st == net::RequestReader::State::Head) {
      st = reader.readBody();
      continue;
    }
    (void)reader.takeBody();
    admitted = false;
    ++requests;
    if (!reader.keepAlive()) break;
    st = reader.feed("");
  }
  return 0;
}
