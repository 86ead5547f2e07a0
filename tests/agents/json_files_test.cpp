// The JSON configuration helpers: reading any file an agent may hold,
// writing it back byte-exact, backups, and the token expressions.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "agents/agents.h"
#include "agents/helpers.h"
#include "base/files.h"
#include "testutil/testutil.h"

namespace kelvo::agents {
namespace {

using base::Json;
using testing::kTokenA;
using testing::kTokenB;
using testing::put;
using testing::readOr;
using testutil::errorOf;
using testutil::fileMode;
using testutil::TempDir;

// A missing file and one holding only whitespace read the same as `{}`. The EmptyJSON test below
// draws the opposite line: there a missing or blank file does not count as empty.
TEST(ReadJSON, EmptyKindsOfFileAreEmptyObjects) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
  };
  for (const Case& c : {Case{"missing", nullptr}, Case{"empty", ""}, Case{"blank", " \n\t \r\n"},
                        Case{"object", " {} "}}) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file(c.name);
    // For nullptr nothing is written, so the path stays absent. Every case has a file name of its
    // own, so no case can see what an earlier one left.
    if (c.content) put(path, c.content);
    EXPECT_EQ(readJSON(path), Json::object());
  }
}

// Two kinds of refusal share one message prefix. Text that parses to another type names the type
// found, and text that does not parse is a syntax error, including extra text after a complete
// object. A file holding `null` is refused although a blank one is accepted.
TEST(ReadJSON, WhatIsNotAnObjectIsNotValidJSON) {
  TempDir dir;
  struct Case {
    const char* content;
    const char* why;
  };
  for (const Case& c : {Case{"[1, 2]", "expected an object, found array"}, Case{"\"text\"", "expected an object, found string"},
                        Case{"null\n", "expected an object, found null"},
                        Case{"{\"a\": 1", "syntax error"}, Case{"{\"a\": 1} x", "syntax error"}}) {
    SCOPED_TRACE(c.content);
    std::string path = dir.file("settings.json");
    put(path, c.content);
    std::string err = errorOf([&] { readJSON(path); });
    // Searching backwards from position 0 can only match at the very start, so 0 means the message
    // begins with the path and npos means it does not.
    EXPECT_EQ(err.rfind(path + " is not valid JSON: ", 0), 0u) << err;
    EXPECT_NE(err.find(c.why), std::string::npos) << err;
  }
}

// If this read as an empty object, a caller that reads, changes and writes back would replace the
// user's settings with almost nothing.
TEST(ReadJSON, AnUnreadableFileIsAnErrorNotAnEmptyObject) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TempDir dir;
  std::string path = dir.file("settings.json");
  put(path, "{\"a\": 1}");
  ::chmod(path.c_str(), 0);
  EXPECT_NE(errorOf([&] { readJSON(path); }).find("permission denied"), std::string::npos);
}

TEST(WriteJSON, LayoutSortedKeysAndHTMLSafeEscapes) {
  TempDir dir;
  std::string path = dir.file("out.json");
  // Members are given out of order at both levels, b before a and y before x, so the sorted output
  // cannot come from insertion order. Empty arrays and objects stay on one line, while filled ones
  // put each item on its own.
  Json v = Json::parse(R"({"b": {"y": [1, "two", {}], "x": []}, "a": "<tag> & more", "c": {}, "d": 1.5})");
  writeJSON(path, v);
  EXPECT_EQ(readOr(path),
            "{\n"
            "  \"a\": \"\\u003ctag\\u003e \\u0026 more\",\n"
            "  \"b\": {\n"
            "    \"x\": [],\n"
            "    \"y\": [\n"
            "      1,\n"
            "      \"two\",\n"
            "      {}\n"
            "    ]\n"
            "  },\n"
            "  \"c\": {},\n"
            "  \"d\": 1.5\n"
            "}\n");
  // The temporary file that sits beside the target during a write must be gone after a successful
  // one.
  EXPECT_FALSE(base::fileExists(path + kTempSuffix));
}

// An existing file keeps the mode it had, here 0644. A file that writeJSON creates is readable by
// its owner only, and so are the folders made for it.
TEST(WriteJSON, PermissionsAndParentFolder) {
  TempDir dir;
  std::string kept = dir.file("kept.json");
  put(kept, "{}");
  ::chmod(kept.c_str(), 0644);
  writeJSON(kept, Json{{"a", 1}});
  EXPECT_EQ(fileMode(kept), 0644);

  // Two levels are missing, so the modes of both the inner and the outer new folder can be
  // checked.
  std::string fresh = dir.file("new/deeper/fresh.json");
  writeJSON(fresh, Json{{"a", 1}});
  EXPECT_EQ(fileMode(fresh), 0600);
  EXPECT_EQ(fileMode(dir.file("new/deeper")), 0700);
  EXPECT_EQ(fileMode(dir.file("new")), 0700);
}

// The comparison is byte for byte, which works because the text is already in the writer's own
// layout: sorted keys, two spaces, a final newline, U+2028 escaped and é left raw. As a double,
// 9007199254740993 (2^53 + 1) would come back ending in 992. The bigger value is 2^64 - 1 and
// still fits an unsigned 64-bit integer; the huge one fits no 64-bit type.
TEST(WriteJSON, ReadingAndWritingBackKeepsEveryValue) {
  TempDir dir;
  std::string path = dir.file(".claude.json");
  // Integers past 2^53 (where doubles lose digits) and past 64 bits, floats,
  // deep nesting, unicode and escapes.
  std::string original =
      "{\n"
      "  \"big\": 9007199254740993,\n"
      "  \"bigger\": 18446744073709551615,\n"
      "  \"float\": 0.1,\n"
      "  \"huge\": -123456789012345678901234567890,\n"
      "  \"nested\": {\n"
      "    \"deep\": {\n"
      "      \"list\": [\n"
      "        true,\n"
      "        null,\n"
      "        \"\\u2028 é \\\" \\\\\"\n"
      "      ]\n"
      "    }\n"
      "  },\n"
      "  \"small\": 1e-7\n"
      "}\n";
  put(path, original);
  writeJSON(path, readJSON(path));
  EXPECT_EQ(readOr(path), original);
}

// The second backup finds a copy in place and leaves it, so the copy keeps the content from before
// the first change however often backup is called. With no source file the call does nothing and
// raises no error.
TEST(Backup, KeepsTheFirstContentAndIsPrivate) {
  TempDir dir;
  std::string path = dir.file("settings.json");
  backup(path);  // nothing to copy yet
  EXPECT_FALSE(base::fileExists(path + kBackupSuffix));

  put(path, "first");
  backup(path);
  put(path, "second");
  backup(path);
  EXPECT_EQ(readOr(path + kBackupSuffix), "first");
  EXPECT_EQ(fileMode(path + kBackupSuffix), 0600);
}

// Presence and token are separate answers: an entry without a usable token is still present, with
// an empty token. Unlike readJSON, a broken file or a wrongly typed mcpServers gives "not present"
// instead of an error.
TEST(MCPEntryJSON, PresenceAndToken) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string content;  // "" means no file
    bool present;
    std::string token;
  };
  // The tail `"}}` closes the header string, the headers and the entry. The cases that use it add
  // another `}}` for mcpServers and the outer object.
  const std::string entry = R"({"type":"http","url":"u","headers":{"Authorization":"Bearer )" + kTokenA + R"("}})";
  for (const Case& c : {
           Case{"no file", "", false, ""},
           Case{"entry with token", R"({"mcpServers":{"kelvorin":)" + entry + "}}", true, kTokenA},
           Case{"entry without header", R"({"mcpServers":{"kelvorin":{"url":"u"}}})", true, ""},
           Case{"short token", R"({"mcpServers":{"kelvorin":{"headers":{"Authorization":"Bearer kel_abc"}}}})", true,
                ""},
           Case{"other server only", R"({"mcpServers":{"other":)" + entry + "}}", false, ""},
           Case{"servers not an object", R"({"mcpServers":[1]})", false, ""},
           Case{"broken file", R"({"mcpServers":)", false, ""},
       }) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file("mcp.json");
    // The cases share one path. Writing even the empty content first means the unlink below has a
    // file to remove, which leaves the "no file" case with a path that does not exist.
    base::writeFileAtomic(path, c.content);
    if (c.content.empty()) ::unlink(path.c_str());
    auto [present, token] = mcpEntryJSON(path);
    EXPECT_EQ(present, c.present);
    EXPECT_EQ(token, c.token);
  }
}

// True needs a file that exists and parses to an object with no members. Everything else, even
// broken text, gives false and no error, so a true answer means that the file holds nothing of the
// user's.
TEST(EmptyJSON, OnlyAnExistingParsedObjectWithoutMembers) {
  TempDir dir;
  struct Case {
    const char* content;  // nullptr: no file
    bool empty;
  };
  for (const Case& c : {Case{nullptr, false}, Case{"{}", true}, Case{" {}\n", true}, Case{"", false},
                        Case{"null", false}, Case{"[]", false}, Case{"{\"a\":1}", false}, Case{"{", false}}) {
    SCOPED_TRACE(c.content ? c.content : "(no file)");
    std::string path = dir.file("s.json");
    ::unlink(path.c_str());
    if (c.content) put(path, c.content);
    EXPECT_EQ(emptyJSON(path), c.empty);
  }
}

TEST(RemoveIfExists, MissingIsFine) {
  TempDir dir;
  std::string path = dir.file("x");
  EXPECT_NO_THROW(removeIfExists(path));
  put(path, "x");
  removeIfExists(path);
  EXPECT_FALSE(base::fileExists(path));
  // A folder cannot be removed as a file: that is reported.
  base::makeDirs(dir.file("folder"));
  EXPECT_NE(errorOf([&] { removeIfExists(dir.file("folder")); }), "");
}

// There are four outcomes: rewritten with the servers alone, removed when there are no servers to
// keep, left alone when nothing else is in it, and an error when it cannot be parsed.
TEST(TrimToMCPServers, KeepsOnlyTheServersOrRemovesTheFile) {
  TempDir dir;
  std::string path = dir.file(".claude.json");
  put(path, R"({"projects":{"/src":{"allowedTools":[]}},"numStartups":12,"mcpServers":{"a":{"command":"x","args":[]}}})");
  trimToMCPServers(path);
  EXPECT_EQ(readOr(path),
            "{\n  \"mcpServers\": {\n    \"a\": {\n      \"args\": [],\n      \"command\": \"x\"\n    }\n  }\n}\n");

  // Three ways of having no servers: the member is absent, it is an empty object, or it is not an
  // object. Other members such as x do not save the file.
  for (const char* without : {R"({"projects":{}})", R"({"mcpServers":{}, "x":1})", R"({"mcpServers":"no"})"}) {
    SCOPED_TRACE(without);
    put(path, without);
    trimToMCPServers(path);
    EXPECT_FALSE(base::fileExists(path));
  }

  // Only servers already: left exactly as it is.
  const std::string only = "{\"mcpServers\": {\"a\": {}}}";
  // This one-line text has no final newline, so a rewrite through the usual indented layout would
  // show up as a difference.
  put(path, only);
  trimToMCPServers(path);
  EXPECT_EQ(readOr(path), only);

  EXPECT_NO_THROW(trimToMCPServers(dir.file("absent.json")));
  // The error has to come before any write or removal, so the broken text is still there for the
  // user to repair.
  put(path, "{broken");
  EXPECT_NE(errorOf([&] { trimToMCPServers(path); }).find("is not valid JSON"), std::string::npos);
  EXPECT_EQ(readOr(path), "{broken");
}

// Both functions run on every text, so one made for the first must also yield nothing from the
// second. Bearer is matched with its capital B, spaces and tabs may follow it, and the first of
// two tokens wins. A token in capital letters is not accepted. The proxy form needs /anthropic/ or
// /openai/ right before the token and may have more path after it.
TEST(Tokens, FirstMatchOfEachExpression) {
  struct Case {
    std::string text;
    std::string bearer;
    std::string proxy;
  };
  for (const Case& c : {
           Case{"Bearer " + kTokenA, kTokenA, ""},
           Case{"Bearer\t  " + kTokenB + " Bearer " + kTokenA, kTokenB, ""},
           Case{"bearer " + kTokenA, "", ""},
           Case{"Bearer kel_" + std::string(48, 'A'), "", ""},
           Case{"http://127.0.0.1:1/anthropic/" + kTokenA + "/v1", "", kTokenA},
           Case{"http://127.0.0.1:1/openai/" + kTokenB, "", kTokenB},
           Case{"http://127.0.0.1:1/other/" + kTokenB, "", ""},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(bearerToken(c.text), c.bearer);
    EXPECT_EQ(proxyToken(c.text), c.proxy);
  }
}

// Both tokens are filled in, so a leak would show in the encoded text. Setting MaskingToken does
// not turn masking on. The keys keep a fixed order rather than the sorted one of writeJSON:
// masking_note lands between can_mask and archive, and is left out, like error, while empty.
TEST(StatusJSON, KeysInOrderTokensNeverAndOptionalsWhenSet) {
  Status s;
  s.Name = "codex";
  s.Title = "Codex";
  s.Installed = true;
  s.MCP = true;
  s.MCPToken = kTokenA;
  s.MaskingToken = kTokenB;
  s.Archive = true;
  EXPECT_EQ(base::encodeJSON(s.toJSON()),
            R"({"name":"codex","title":"Codex","installed":true,"mcp":true,"masking":false,"can_mask":false,"archive":true})");
  s.MaskingNote = "not yet";
  s.Error = "broken";
  EXPECT_EQ(base::encodeJSON(s.toJSON()),
            R"({"name":"codex","title":"Codex","installed":true,"mcp":true,"masking":false,"can_mask":false,)"
            R"("masking_note":"not yet","archive":true,"error":"broken"})");
}

}  // namespace
}  // namespace kelvo::agents
