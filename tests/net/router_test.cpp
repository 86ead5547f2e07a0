/*
 * Checks which handler Router picks for a method and path, and what it answers otherwise: 404, 405
 * with an Allow list, or a 301 to the cleaned or slash-ended path. Requests are built in memory
 * and served into a RecordingWriter, so no socket is involved. The fixture's handlers echo their
 * pattern and wildcard values, so comparing the body proves both which pattern won and what it
 * captured. Registration rules and the handler adapter are tested on a bare Router.
 */
#include "net/router.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "test_support.h"

namespace kelvo::net {
namespace {

using testing::RecordingWriter;

// Builds a request the way the server would for a target.
Request makeRequest(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.target = target;
  auto q = target.find('?');
  // Without a '?' q is npos, and substr then takes the whole target.
  std::string escaped = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  r.path = unescapePath(escaped);
  // rawPath is set only when unescaping changed something: "/a%2Fb" gives path "/a/b" and rawPath
  // "/a%2Fb". From path alone, an escaped slash would look like a separator.
  if (r.path != escaped) r.rawPath = escaped;
  return r;
}

// A router whose handlers answer with the name of their pattern and the
// wildcard values they got.
class RouterTest : public ::testing::Test {
 protected:
  void add(const std::string& pattern) {
    // The pattern is captured by value because the handler runs after add has returned and its
    // argument may be gone.
    router.handle(pattern, [pattern](ResponseWriter& w, Request& r) {
      std::string out = pattern;
      for (const auto& [k, v] : r.pathValues) out += " " + k + "=" + v;
      w.write(out);
    });
  }
  RecordingWriter route(const std::string& method, const std::string& target) {
    // A new writer for each call keeps the cases apart, while the routes added so far stay in the
    // fixture's router.
    RecordingWriter w;
    Request r = makeRequest(method, target);
    router.serve(w, r);
    return w;
  }
  Router router;
};

TEST_F(RouterTest, MostSpecificPatternWins) {
  // All patterns are registered together so that they compete for each target. /h has both GET and
  // HEAD handlers, so HEAD must find its own; /g has only GET, which must then answer HEAD too.
  for (const char* p : {"/", "/items/{id}", "/items/new", "GET /items/{id}", "/items/{id}/{rest...}", "/files/",
                        "/files/{$}", "/{a}/tail", "POST /anthropic/{token}/", "GET /h", "HEAD /h", "GET /g",
                        "/p/{rest...}"}) {
    add(p);
  }
  struct Case {
    const char* method;
    const char* target;
    const char* want;
  } cases[] = {
      // A literal segment beats a wildcard even against a method.
      {"GET", "/items/new", "/items/new"},
      {"POST", "/items/5", "/items/{id} id=5"},
      {"GET", "/items/5", "GET /items/{id} id=5"},
      {"DELETE", "/items/5/a/b", "/items/{id}/{rest...} id=5 rest=a/b"},
      {"GET", "/files/", "/files/{$}"},
      {"GET", "/files/x/y", "/files/"},
      // The first segment decides before later ones are looked at.
      {"GET", "/items/tail", "GET /items/{id} id=tail"},
      {"GET", "/other/tail", "/{a}/tail a=other"},
      {"GET", "/nothing/here", "/"},
      {"GET", "/", "/"},
      {"POST", "/anthropic/abc/v1/messages", "POST /anthropic/{token}/ token=abc"},
      {"HEAD", "/h", "HEAD /h"},
      {"GET", "/h", "GET /h"},
      {"HEAD", "/g", "GET /g"},
      {"GET", "/p/", "/p/{rest...} rest="},
      // Escaped slashes stay inside their segment.
      {"GET", "/a%2Fb/tail", "/{a}/tail a=a/b"},
      {"GET", "/items/x%20y", "GET /items/{id} id=x y"},
      {"PUT", "/items/5/a%2Fb/c%3F", "/items/{id}/{rest...} id=5 rest=a/b/c?"},
  };
  // Segments are split before they are unescaped: "/items/5/a%2Fb/c%3F" has four of them, so id is
  // 5 and rest joins the last two into "a/b/c?".
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto w = route(c.method, c.target);
    EXPECT_EQ(w.code, 200);
    EXPECT_EQ(w.body, c.want);
  }
}

TEST_F(RouterTest, NotFound) {
  add("/a");
  add("GET /b/{x}");
  // "/a" has no trailing slash and matches only itself, so "/a/b" misses. {x} takes exactly one
  // segment, so "/b/1/2" misses too.
  for (const char* target : {"/c", "/a/b", "/b/1/2"}) {
    SCOPED_TRACE(target);
    auto w = route("GET", target);
    EXPECT_EQ(w.code, 404);
    EXPECT_EQ(w.body, "404 page not found\n");
    EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST_F(RouterTest, MethodNotAllowedListsAllowedMethods) {
  add("POST /r");
  add("GET /r");
  add("DELETE /r/{x}");
  add("PUT /s/");
  add("/any/{x}");
  struct Case {
    const char* method;
    const char* target;
    const char* allow;
  } cases[] = {
      {"PUT", "/r", "GET, HEAD, POST"},
      {"PATCH", "/r/1", "DELETE"},
      // The trailing-slash form counts, as it would be redirected to.
      {"GET", "/s", "PUT"},
  };
  // The Allow list is sorted, not in registration order, and GET brings HEAD with it: POST and GET
  // on /r give "GET, HEAD, POST".
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto w = route(c.method, c.target);
    EXPECT_EQ(w.code, 405);
    EXPECT_EQ(w.headers.get("Allow"), c.allow);
    EXPECT_EQ(w.body, "Method Not Allowed\n");
  }
  // A pattern without a method takes any method, so this path cannot end in a 405.
  EXPECT_EQ(route("PATCH", "/any/1").code, 200);
}

TEST_F(RouterTest, Redirects) {
  add("/anthropic/{token}/");
  add("/dir/");
  add("/exact");
  add("/exact/");
  add("/a/b");
  // The catch-all matches every path here, so without precedence for redirects the cases below
  // would get a 200 from it instead of a 301.
  add("/");
  struct Case {
    const char* method;
    const char* target;
    const char* location;
  } cases[] = {
      {"GET", "/anthropic/abc", "/anthropic/abc/"},
      {"POST", "/anthropic/abc?beta=true&x=1", "/anthropic/abc/?beta=true&x=1"},
      {"GET", "/dir", "/dir/"},
      {"GET", "/a//b?q=1", "/a/b?q=1"},
      {"GET", "/a/./b", "/a/b"},
      {"GET", "/x/../a/b", "/a/b"},
      {"GET", "/x/../dir", "/dir/"},
      {"GET", "//exact", "/exact"},
      // The escaped form is what gets cleaned and sent back.
      {"GET", "/anthropic/a%2Fb", "/anthropic/a%2Fb/"},
  };
  // Cleaning and adding the slash happen in one redirect: "/x/../dir" goes straight to "/dir/".
  // The query string is carried over unchanged.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto w = route(c.method, c.target);
    EXPECT_EQ(w.code, 301);
    EXPECT_EQ(w.headers.get("Location"), c.location);
  }
  // A pattern for the path itself means no redirect.
  auto w = route("GET", "/exact");
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, "/exact");
  EXPECT_EQ(route("GET", "/anthropic/abc/").body, "/anthropic/{token}/ token=abc");
}

TEST(Router, RegistrationErrors) {
  struct Case {
    std::vector<std::string> before;
    std::string pattern;
    const char* why;
  } cases[] = {
      {{"/a/{x}"}, "/a/{y}", "conflicts"},
      {{"/a/"}, "/a/{rest...}", "conflicts"},
      {{"GET /a"}, "GET /a", "conflicts"},
      {{}, "", "empty"},
      {{}, "a/b", "must start with '/'"},
      {{}, "/a/{x", "wildcard"},
      {{}, "/a/{x}y", "wildcard"},
      {{}, "/{x...}/b", "at the end"},
      {{}, "/a/{$}/b", "at the end"},
      {{}, "/{a}/{a}", "duplicate wildcard"},
      {{}, "/{1x}", "bad wildcard name"},
      {{}, "/a/../b", "not clean"},
      {{}, "G(T /x", "invalid method"},
  };
  // Each case gets its own Router, so only the patterns in its before list can conflict. Wildcard
  // names do not tell patterns apart, and a trailing slash matches the same paths as {rest...},
  // hence the first two conflicts.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    Router r;
    for (const auto& p : c.before) r.handle(p, [](ResponseWriter&, Request&) {});
    try {
      r.handle(c.pattern, [](ResponseWriter&, Request&) {});
      ADD_FAILURE() << "accepted";
    } catch (const base::Error& e) {
      EXPECT_NE(e.message().find(c.why), std::string::npos) << e.message();
    }
  }
}

TEST(Router, DistinctPatternsCoexist) {
  Router r;
  // Overlap alone is no conflict. "/a/{x}" and "/{x}/a" both match "/a/a", but the literal first
  // segment of the former decides.
  for (const char* p : {"/a", "GET /a", "POST /a", "/a/", "/a/{$}", "/a/{x}", "/{x}/a", "/a%2Fb"}) {
    SCOPED_TRACE(p);
    EXPECT_NO_THROW(r.handle(p, [](ResponseWriter&, Request&) {}));
  }
}

TEST(Router, HandlerAdapterRoutes) {
  Router r;
  // The pattern has no wildcard called none, so its value is an empty string and the body is the
  // id alone.
  r.handle("GET /x/{id}", [](ResponseWriter& w, Request& req) { w.write(req.pathValue("id") + req.pathValue("none")); });
  Handler h = r.handler();
  RecordingWriter w;
  Request req = makeRequest("GET", "/x/42");
  h(w, req);
  EXPECT_EQ(w.body, "42");
}

}  // namespace
}  // namespace kelvo::net
