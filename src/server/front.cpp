#include "net/router.h"
#include "server/daemon.h"

namespace kelvo::server {

net::Handler Daemon::Handler() {
  auto router = std::make_shared<net::Router>();
  router->handle("GET /healthz", [](net::ResponseWriter& w, net::Request&) { net::writeText(w, 200, "ok\n"); });
  return [router](net::ResponseWriter& w, net::Request& r) { router->serve(w, r); };
}

}  // namespace kelvo::server
