#include <boost/url/parse.hpp>
#include <string>

#include "base/error.h"
#include "base/strings.h"
#include "cli/cli.h"

namespace kelvo::cli {

vault::Server oauthServer(const std::string& name, const std::string& serverURL, const std::string& redirect,
                          const std::string& secretName) {
  auto parsed = boost::urls::parse_uri(redirect);
  if (!parsed || parsed->scheme_id() != boost::urls::scheme::http || parsed->host_address().empty() ||
      parsed->port().empty() || !parsed->encoded_query().empty() || !parsed->encoded_fragment().empty()) {
    throw base::Error("--oauth-redirect must look like http://localhost:PORT/callback, got " + base::quote(redirect));
  }
  const boost::urls::url_view& u = *parsed;
  std::string callbackPath = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());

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
            std::string(u.port()),
            "--host",
            std::string(u.host_address()),
            "--callback-path",
            callbackPath,
            "--static-oauth-client-info",
            "ref:" + secretName};
  s.Enabled = true;
  s.Note = "OAuth through mcp-remote; redirect " + redirect;
  return s;
}

}  // namespace kelvo::cli
