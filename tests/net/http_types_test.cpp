/*
 * Pins down the behaviour of the HTTP value helpers: header storage, status texts, plain-text
 * replies, host and port splitting, and URL escaping. The tests share no state. The larger ones
 * walk a local table and trace the input, so a failure names the row that broke. Tests for
 * rejected input record a failure right after the call inside the try block, so input that is
 * wrongly accepted shows up as clearly as a wrong message.
 */
#include "net/http_types.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "test_support.h"

namespace kelvo::net {
namespace {

TEST(Headers, NamesIgnoreCaseAndRepeatsKeepOrder) {
  Headers h;
  h.add("X-Thing", "one");
  h.add("Other", "o");
  h.add("x-thing", "two");
  EXPECT_EQ(h.get("X-THING"), "one");
  // Case is ignored in both the stored and the requested name, so "X-Thing" and "x-thing" form one
  // list in insertion order, and get returns its first entry.
  EXPECT_EQ(h.values("x-Thing"), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(h.has("other"));
  EXPECT_FALSE(h.has("missing"));
  EXPECT_EQ(h.get("missing"), "");
  EXPECT_TRUE(h.values("missing").empty());
}

TEST(Headers, SetReplacesEveryValueInPlace) {
  Headers h;
  h.add("A", "1");
  h.add("B", "2");
  h.add("a", "3");
  // The list is now A=1, B=2, a=3. The first match takes the new value at index 0 and the later
  // match goes, which leaves B at index 1.
  h.set("A", "new");
  ASSERT_EQ(h.all().size(), 2u);
  EXPECT_EQ(h.all()[0].second, "new");
  EXPECT_EQ(h.all()[1].first, "B");
  h.set("C", "c");
  EXPECT_EQ(h.all().back().first, "C");
  h.remove("b");
  EXPECT_FALSE(h.has("B"));
  EXPECT_EQ(h.all().size(), 2u);
}

TEST(StatusText, KnownAndUnknownCodes) {
  EXPECT_EQ(statusText(200), "OK");
  EXPECT_EQ(statusText(404), "Not Found");
  EXPECT_EQ(statusText(405), "Method Not Allowed");
  EXPECT_EQ(statusText(413), "Request Entity Too Large");
  EXPECT_EQ(statusText(599), "");
}

TEST(WriteText, SetsTypeStatusAndBody) {
  testing::RecordingWriter w;
  // A type that is already set must be replaced, not joined by a second one, so the check below
  // compares the whole list of values.
  w.header().set("Content-Type", "application/json");
  writeText(w, 418, "short and stout\n");
  EXPECT_EQ(w.code, 418);
  EXPECT_EQ(w.headers.values("Content-Type"), (std::vector<std::string>{"text/plain; charset=utf-8"}));
  EXPECT_EQ(w.body, "short and stout\n");
}

TEST(SplitHostPort, Accepted) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
  } cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", "8080"},
      {"localhost:1", "localhost", "1"},
      {"[::1]:80", "::1", "80"},
      {"[fe80::1%eth0]:443", "fe80::1%eth0", "443"},
      {":80", "", "80"},
      {"host:", "host", ""},
      {"[::1]:", "::1", ""},
  };
  // An empty host or port is accepted as long as the colon is there. Brackets are stripped from
  // the host, but a zone such as %eth0 stays.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto [host, port] = splitHostPort(c.in);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
}

TEST(SplitHostPort, Rejected) {
  struct Case {
    const char* in;
    const char* message;
  } cases[] = {
      {"localhost", "address localhost: missing port in address"},
      {"::1", "address ::1: too many colons in address"},
      {"a:b:c", "address a:b:c: too many colons in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1]80", "address [::1]80: missing port in address"},
      {"[::1]:80:90", "address [::1]:80:90: too many colons in address"},
      {"[::1:80", "address [::1:80: missing ']' in address"},
      {"a[b]:80", "address a[b]:80: unexpected '[' in address"},
      {"ab]:80", "address ab]:80: unexpected ']' in address"},
      {"", "missing port in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    try {
      splitHostPort(c.in);
      ADD_FAILURE() << "accepted";
    } catch (const base::Error& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(Escaping, PathSegmentAndQuery) {
  struct Case {
    std::string in, segment, query;
  } cases[] = {
      {"plain-Text_1.2~", "plain-Text_1.2~", "plain-Text_1.2~"},
      {"a/b", "a%2Fb", "a%2Fb"},
      {"a b&c", "a%20b&c", "a+b%26c"},
      {"?;,#%", "%3F%3B%2C%23%25", "%3F%3B%2C%23%25"},
      {"$+:=@", "$+:=@", "%24%2B%3A%3D%40"},
      {"\xc3\xa9\x01", "%C3%A9%01", "%C3%A9%01"},
      {"", "", ""},
  };
  // A query escapes more than a segment does: & $ + : = @ stay as they are in a segment only, and
  // a space becomes + in a query but %20 in a segment.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escapePathSegment(c.in), c.segment);
    EXPECT_EQ(escapeQuery(c.in), c.query);
  }
}

TEST(Escaping, UnescapeUndoesEscapeForEveryByte) {
  std::string all;
  // The counter is an int because an 8-bit type could never reach 256 and the loop would not end.
  for (int c = 0; c < 256; ++c) all += char(c);
  EXPECT_EQ(unescapePath(escapePathSegment(all)), all);
}

TEST(Escaping, UnescapePath) {
  EXPECT_EQ(unescapePath("/a%2Fb%20c+d"), "/a/b c+d");
  EXPECT_EQ(unescapePath("%e2%82%AC"), "\xe2\x82\xac");
  for (const char* bad : {"%", "%4", "a%zz", "%g0", "x%"}) {
    SCOPED_TRACE(bad);
    try {
      unescapePath(bad);
      ADD_FAILURE() << "accepted";
    } catch (const base::Error& e) {
      EXPECT_NE(e.message().find("invalid URL escape"), std::string::npos) << e.message();
    }
  }
}

}  // namespace
}  // namespace kelvo::net
