// kelvo run: an agent program whose model traffic goes through the masking
// proxy, on a proxy-only credential that lives as long as the program.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/process.h"
#include "cli/cli.h"
#include "net/http_types.h"

namespace kelvo::cli {
namespace {

using base::Error;
using base::Json;

constexpr const char* kBaseURLVar = "ANTHROPIC_BASE_URL";

std::string textMember(const Json& obj, std::string_view key) {
  const Json* m = base::findMember(obj, key);
  return m != nullptr && m->is_string() ? m->get<std::string>() : "";
}

// The run credential: made on construction, deleted on every way out of
// the command. Errors of the deletion are ignored: a credential left behind
// expires on its own.
class RunCredential {
 public:
  RunCredential(const Client& c, const std::string& name) : client_(c) {
    Json reply = addAgent(c, name, {"proxy"}, std::chrono::hours(24));
    if (const Json* agent = base::findMember(reply, "agent")) id_ = textMember(*agent, "id");
    token_ = textMember(reply, "token");
  }
  ~RunCredential() {
    try {
      client_.Do("DELETE", "/api/agents/" + net::escapePathSegment(id_));
    } catch (const std::exception&) {
    }
  }
  RunCredential(const RunCredential&) = delete;
  RunCredential& operator=(const RunCredential&) = delete;

  const std::string& token() const { return token_; }

 private:
  const Client& client_;
  std::string id_;
  std::string token_;
};

// Our environment with the base URL as its last entry. Earlier entries of
// the variable go: with two, getenv in the child would find the first.
std::vector<std::string> childEnv(const std::string& baseURL) {
  const std::string prefix = std::string(kBaseURLVar) + "=";
  std::vector<std::string> env;
  for (auto& entry : base::currentEnv()) {
    if (entry.rfind(prefix, 0) != 0) env.push_back(std::move(entry));
  }
  env.push_back(prefix + baseURL);
  return env;
}

}  // namespace

int runCommand(const Args& args) {
  Args rest = args;
  if (!rest.empty() && rest[0] == "--") rest.erase(rest.begin());
  if (rest.empty()) throw Error("usage: kelvo run [--] COMMAND [ARGS...]");
  const std::string& command = rest[0];
  const std::string baseName = command.substr(command.rfind('/') + 1);
  if (baseName != "claude") {
    std::fprintf(stderr,
                 "kelvo: warning: only the Anthropic Messages API is masked; %s may use another API and then its "
                 "model traffic is not masked.\n",
                 baseName.c_str());
  }

  Client c = mustClient();
  RunCredential credential(c, "run-" + baseName + "-" + std::to_string(::getpid()));
  std::string path = lookPath(command);
  std::vector<std::string> env = childEnv("http://" + listenAddr() + "/anthropic/" + credential.token());
  std::fflush(nullptr);
  base::ExitStatus end = base::runForeground(path, Args(rest.begin() + 1, rest.end()), env);
  return end.signal != 0 ? 255 : end.exitCode;
}

}  // namespace kelvo::cli
