/*
 * Finds the local daemon and sends it admin requests over HTTP. newClient takes the token from the
 * vault directory and the address from listenAddr; mustClient does the same for commands that
 * cannot go on without a client, and ends the process instead of throwing. Client::Do then makes
 * one request with that token and base. Its failures are thrown as base::Error with a text fit to
 * print, and a timeout or an unreachable daemon has its own kind, so callers can tell these from a
 * refusal.
 */
#include <cstdio>
#include <cstdlib>

#include "base/error.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/time.h"
#include "cli/cli.h"
#include "vault/vault.h"

namespace kelvo::cli {

using base::Error;

namespace {

// The "error" member of a JSON object reply, or "".
std::string errorMember(const std::string& body) {
  base::Json j;
  try {
    j = base::parseJSON(body);
  } catch (const Error&) {
    return "";
  }
  const base::Json* e = base::findMember(j, "error");
  return e != nullptr && e->is_string() ? e->get<std::string>() : "";
}

}  // namespace

// The file is read again on each call. A missing file, or a listen that is absent, empty or not a
// string, also leads to the default.
std::string listenAddr() {
  if (auto text = base::tryReadFile(base::joinPath(vault::Dir(), "daemon.json"))) {
    try {
      base::Json info = base::parseJSON(*text);
      if (const base::Json* listen = base::findMember(info, "listen");
          listen != nullptr && listen->is_string() && !listen->get<std::string>().empty()) {
        return listen->get<std::string>();
      }
    } catch (const Error&) {
      // A damaged file means the default address.
    }
  }
  return "127.0.0.1:47390";
}

Client newClient() {
  auto text = base::tryReadFile(base::joinPath(vault::Dir(), "admin.token"));
  if (!text) throw Error("the daemon has not run yet: start it with `kelvo serve` or `kelvo install`");
  Client c;
  // A newline at the end of the file would otherwise end up inside the Authorization header.
  c.token = std::string(base::trimSpace(*text));
  c.base = "http://" + listenAddr();
  return c;
}

Client mustClient() {
  try {
    return newClient();
  } catch (const Error& e) {
    std::fprintf(stderr, "kelvo: %s\n", e.what());
    std::exit(1);
  }
}

// A null body sends none, and a null out drops the reply. *out is assigned only after a status
// below 300.
void Client::Do(const std::string& method, const std::string& path, const base::OJson* body,
                base::Json* out) const {
  net::ClientRequest req;
  req.method = method;
  req.url = base + path;
  req.headers.set("Authorization", "Bearer " + token);
  req.headers.set("Content-Type", "application/json");
  if (body != nullptr) req.body = base::encodeJSON(*body);

  net::ClientResponse resp;
  try {
    resp = http.send(req, base::Context::background());
  } catch (const Error& e) {
    if (e.is(base::ErrorKind::Timeout)) {
      throw Error("the daemon at " + base + " did not answer " + method + " " + path + " in " +
                      base::formatDuration(http.timeout()),
                  base::ErrorKind::Timeout);
    }
    if (e.is(base::ErrorKind::InvalidInput)) throw;  // a request that cannot be made names itself
    // Refused, reset, or answered by something that does not speak HTTP:
    // no daemon of ours is there.
    throw Error("daemon not reachable at " + base + ": start it with `kelvo serve` or `kelvo install`",
                base::ErrorKind::Unreachable);
  }

  if (resp.status < 300) {
    // Without out the body is not parsed, so an empty reply is no error.
    if (out != nullptr) *out = base::parseJSON(resp.body);
    return;
  }
  if (std::string msg = errorMember(resp.body); !msg.empty()) throw Error(msg);
  throw Error(resp.statusLine() + ": " + std::string(base::trimSpace(resp.body)));
}

}  // namespace kelvo::cli
