#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/strings.h"
#include "cli/cli.h"
#include "net/http_types.h"

namespace kelvo::cli {

namespace {

// The parts of "http://HOST:PORT/PATH" that mcp-remote is started with. The
// check is that of a URI (RFC 3986) narrowed to what a local redirect is:
// no user, query or fragment, a port always, the path as written.
struct Redirect {
  std::string_view host, port, path;
};

std::optional<Redirect> parseRedirect(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (url.size() < scheme.size() || !base::equalFoldASCII(url.substr(0, scheme.size()), scheme)) return std::nullopt;
  url.remove_prefix(scheme.size());
  const std::size_t slash = url.find('/');
  const std::string_view authority = url.substr(0, slash);
  Redirect r;
  r.path = slash == std::string_view::npos ? "/" : url.substr(slash);
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  r.host = authority.substr(0, colon);
  r.port = authority.substr(colon + 1);
  if (r.port.empty() || r.port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  if (r.host.size() > 2 && r.host.front() == '[' && r.host.back() == ']') {
    r.host = r.host.substr(1, r.host.size() - 2);
    if (r.host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) return std::nullopt;
  } else if (r.host.empty() || !net::onlyURIChars(r.host, "!$&'()*+,;=")) {
    return std::nullopt;
  }
  if (!net::onlyURIChars(r.path, "!$&'()*+,;=:@/")) return std::nullopt;
  return r;
}

}  // namespace

vault::Server oauthServer(const std::string& name, const std::string& serverURL, const std::string& redirect,
                          const std::string& secretName) {
  const std::optional<Redirect> u = parseRedirect(redirect);
  if (!u) {
    throw base::Error("--oauth-redirect must look like http://localhost:PORT/callback, got " + base::quote(redirect));
  }

  std::string npx = "npx";
  try {
    npx = lookPath("npx");
  } catch (const std::exception&) {
    // Without npx on this PATH the record keeps the bare name.
  }

  vault::Server s;
  s.Name = name;
  s.Kind = "stdio";
  s.Command = npx;
  s.Args = {"-y",
            "mcp-remote",
            serverURL,
            std::string(u->port),
            "--host",
            std::string(u->host),
            "--callback-path",
            std::string(u->path),
            "--static-oauth-client-info",
            "ref:" + secretName};
  s.Enabled = true;
  s.Note = "OAuth through mcp-remote; redirect " + redirect;
  return s;
}

}  // namespace kelvo::cli
