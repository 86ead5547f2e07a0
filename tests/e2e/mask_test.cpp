// Masking from the outside: `kelvo mask` against the real daemon, and the
// placeholders kept across a restart.
#include <csignal>
#include <gtest/gtest.h>
#include <regex>

#include "base/files.h"
#include "base/json.h"
#include "e2e/kelvo_process.h"
#include "net/http_client.h"

namespace kelvo::e2e {
namespace {

using namespace std::chrono_literals;

std::string mixedText() {
  // The key is put together here so no key-shaped literal sits in the source.
  const std::string key = "sk-ant-api03-" + std::string(40, 'Q') + "x7Zk9Lm2Np4Qr6St8Vw0Yb3Dc5Fh7Jk9";
  return "Привет! Это Иван Петров, пишите на ivan.petrov@corp-mail.ru или звоните +7 (916) 555-12-34.\n"
         "ИНН 7707083893, СНИЛС 112-233-445 95, карта 4276 3800 1234 5679, паспорт серии 45 12 345678.\n"
         "API key: " + key + " and password: Hunter2-Long-Passphrase-77 for staging.\n";
}

const std::string kMasked =
    "Привет! Это {{PERSON_1}}, пишите на {{EMAIL_1}} или звоните {{PHONE_1}}.\n"
    "ИНН {{INN_1}}, СНИЛС {{SNILS_1}}, карта {{CARD_1}}, паспорт серии {{PASSPORT_1}}.\n"
    "API key: {{SECRET_1}} and password: {{SECRET_2}} for staging.\n";

class Masking : public ::testing::Test {
 protected:
  testutil::TempDir home;
  std::string addr = "127.0.0.1:" + std::to_string(freePort());
  std::vector<std::string> env = kelvoEnv(home.path(), home.file("vault.key"), {{"KELVO_LISTEN", addr}});

  net::ClientResponse call(const std::string& method, const std::string& path, const std::string& body = "") {
    net::HttpClient http(10s);
    net::ClientRequest req;
    req.method = method;
    req.url = "http://" + addr + path;
    req.headers.set("Authorization", "Bearer " + base::readFile(home.file("state/admin.token")));
    req.body = body;
    return http.send(req, base::Context::background());
  }
};

TEST_F(Masking, MixedTextMasksRestoresAndKeepsPlaceholdersAcrossRestart) {
  {
    Daemon d(env, home.file("log1"));
    ASSERT_TRUE(d.waitHealthy(addr)) << d.stderrText();
    // Restoring secrets is off by default, so the round trip reports false.
    auto r = runKelvo({"mask"}, env, mixedText());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, kMasked + "\n");
    EXPECT_TRUE(std::regex_match(r.err, std::regex("found map\\[CARD:1 EMAIL:1 INN:1 PASSPORT:1 PERSON:1 PHONE:1 "
                                                   "SECRET:2 SNILS:1\\] in [0-9]+\\.[0-9]{2} ms; round trip ok: false\n")))
        << r.err;

    base::Json settings = base::parseJSON(call("GET", "/api/settings").body);
    settings["mask"]["demask_secrets"] = true;
    ASSERT_EQ(call("PUT", "/api/settings", base::encodeJSON(settings)).status, 200);
    r = runKelvo({"mask"}, env, mixedText());
    EXPECT_EQ(r.out, kMasked + "\n");
    EXPECT_NE(r.err.find("round trip ok: true\n"), std::string::npos) << r.err;
    d.signal(SIGTERM);
    ASSERT_EQ(d.wait(10s), 0);
  }
  // A new daemon knows the same values under the same placeholders, also
  // when they are met in a new text.
  Daemon d(env, home.file("log2"));
  ASSERT_TRUE(d.waitHealthy(addr)) << d.stderrText();
  base::Json reply = base::parseJSON(
      call("POST", "/api/mask", base::encodeJSON(base::Json{{"text", "Ответ: " + mixedText()}})).body);
  EXPECT_EQ(reply["masked"], "Ответ: " + kMasked);
  EXPECT_EQ(reply["restored"], "Ответ: " + mixedText());
  base::Json status = base::parseJSON(call("GET", "/api/status").body);
  EXPECT_EQ(status["box"]["mask_entries"], 9);
}

}  // namespace
}  // namespace kelvo::e2e
