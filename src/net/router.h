// The request router. Patterns are "[METHOD ]PATH". PATH segments are
// literals, "{name}" (one segment) or a final "{name...}" (the rest of the
// path, slashes included). A PATH ending in "/" matches that subtree, unless
// it ends in "/{$}", which matches the path exactly. Without a method a
// pattern matches every method; "GET" also matches HEAD.
//
// For a request the most specific matching pattern wins: segment by segment a
// literal beats a one-segment wildcard, which beats a rest-of-path wildcard
// or subtree; then a pattern with a method beats one without. A path that
// matches patterns only under other methods gets 405 with an Allow header; a
// path that matches nothing gets 404 "404 page not found". A path that lacks
// only its trailing slash to match a subtree pattern is redirected (301) to
// the path with the slash, and unclean paths ("//", ".", "..") to their clean
// form. Matching uses the escaped path split at "/" with each segment
// unescaped, so "a%2Fb" is one segment "a/b".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_types.h"

namespace kelvo::net {

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers a pattern. Throws base::Error on a malformed pattern or one
  // registered twice.
  void handle(const std::string& pattern, Handler handler);

  // Routes one request: fills req.pathValues and calls the handler, or
  // writes the 404/405/redirect reply.
  void serve(ResponseWriter& w, Request& req) const;

  // The router as a Handler (the router must outlive it).
  Handler handler() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The canonical form of a request path ("//", "." and ".." removed, a
// trailing slash kept), as the router matches and redirects it.
std::string cleanPath(std::string_view p);

}  // namespace kelvo::net
