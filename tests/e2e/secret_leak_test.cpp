// A secret set through the command line never shows up anywhere but inside
// the encrypted vault: not in any output, reply, file or the daemon's log.
#include <csignal>
#include <dirent.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "e2e/kelvo_process.h"
#include "net/http_client.h"

namespace kelvo::e2e {
namespace {

using namespace std::chrono_literals;

// Every regular file below dir, with its content.
void collectFiles(const std::string& dir, std::map<std::string, std::string>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    if (e->d_type == DT_DIR) collectFiles(path, out);
    else if (auto text = base::tryReadFile(path)) out[path] = *text;
  }
  ::closedir(d);
}

TEST(SecretLeak, ValueStaysInsideTheVault) {
  testutil::TempDir home;
  const std::string addr = "127.0.0.1:" + std::to_string(freePort());
  auto env = kelvoEnv(home.path(), home.file("vault.key"), {{"KELVO_LISTEN", addr}});
  Daemon daemon(env, home.file("daemon.log"));
  ASSERT_TRUE(daemon.waitHealthy(addr)) << daemon.stderrText();

  const std::string value = "ghp_Leak7Check7Value7Zq9";
  std::string seen;
  auto run = [&](std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    auto r = runKelvo(args, env, input);
    EXPECT_EQ(r.exitCode, 0) << args[0] << " " << args[1] << ": " << r.err;
    seen += r.out + r.err;
  };
  run({"secret", "set", "gh", "--note", "GitHub"}, value + "\n");
  run({"server", "add-stdio", "gh-server", "--env", "TOKEN=ref:gh", "--", "/bin/true"});
  run({"server", "add-http", "remote", "http://127.0.0.1:9/mcp", "--header", "Authorization: ref:gh"});
  run({"secret", "ls"});
  run({"server", "ls"});
  run({"agent", "add", "bot"});
  run({"agent", "ls"});
  run({"status"});

  net::HttpClient http(5s);
  const std::string token = base::readFile(home.file("state/admin.token"));
  for (const char* path : {"/api/status", "/api/secrets", "/api/servers", "/api/agents", "/api/settings"}) {
    net::ClientRequest req;
    req.url = "http://" + addr + path;
    req.headers.set("Authorization", "Bearer " + token);
    auto resp = http.send(req, base::Context::background());
    EXPECT_EQ(resp.status, 200) << path;
    seen += resp.body;
  }
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(10s), 0);

  EXPECT_NE(seen.find("gh-server"), std::string::npos) << "the listings ran";
  EXPECT_EQ(seen.find(value), std::string::npos) << seen;
  std::map<std::string, std::string> files;
  collectFiles(home.path(), files);
  ASSERT_TRUE(files.count(home.file("state/vault.kel")));
  for (const auto& [path, text] : files) {
    EXPECT_EQ(text.find(value), std::string::npos) << path;
  }
}

}  // namespace
}  // namespace kelvo::e2e
