/*
 * Keeps the routes in a tree with one level per path segment and finds the route for a method and
 * a path. Handle walks the pattern from the root, creates the nodes it lacks and throws
 * std::invalid_argument on a malformed or conflicting pattern; Find lets Match descend the same
 * tree and collect the path parameters. Impl owns the routes, and the nodes only point to them.
 * Nothing is locked, so registration must not run alongside a lookup.
 */
#include <fmt/core.h>

#include <cstdio>
#include <stdexcept>

#include "io/console_log.h"
#include "web/context.h"

namespace procurat::web {

namespace {

// One path segment per node; a ":name" segment becomes the node's parameter child.
struct Node {
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> statics;
  std::unique_ptr<Node> param;
  std::string paramName;
  std::vector<const Route*> routes;  // one per method

  Node* Static(std::string_view seg) const {
    for (const auto& [s, child] : statics) {
      if (s == seg) return child.get();
    }
    return nullptr;
  }
};

std::vector<std::string_view> SplitPattern(std::string_view path) {
  if (path.empty() || path.front() != '/') {
    throw std::invalid_argument("route path must start with '/': " + std::string(path));
  }
  // "/a/" gives "a" and "", and "/" gives one empty segment, so a trailing slash makes a different
  // route. The views point into path.
  std::vector<std::string_view> segs;
  path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    segs.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segs;
}

// Static segments win over a parameter; on a dead end the parameter is tried.
const Route* Match(const Node& node, std::string_view method, std::string_view rest,
                   PathParams& params) {
  if (rest.empty()) {
    for (const Route* r : node.routes) {
      if (r->method == method) return r;
    }
    return nullptr;
  }
  // rest starts with '/'
  std::string_view tail = rest.substr(1);
  size_t slash = tail.find('/');
  std::string_view seg = tail.substr(0, slash);
  // For "/a/b", seg is "a" and next is "/b"; next is empty after the last segment, which ends the
  // recursion.
  std::string_view next = slash == std::string_view::npos ? std::string_view{} : tail.substr(slash);
  // A method missing at the static node is a dead end too: with GET /users/me and POST /users/:id,
  // a POST to /users/me reaches the parameter route.
  if (const Node* child = node.Static(seg)) {
    if (const Route* r = Match(*child, method, next, params)) return r;
  }
  // An empty segment never fills a parameter, so "/users/" does not match "/users/:id".
  if (node.param && !seg.empty()) {
    params.emplace_back(node.paramName, seg);
    if (const Route* r = Match(*node.param, method, next, params)) return r;
    params.pop_back();
  }
  return nullptr;
}

}  // namespace

struct Router::Impl {
  Node root;
  std::vector<std::unique_ptr<Route>> routes;
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;

void Router::Handle(std::string method, std::string path, std::vector<Middleware> middlewares,
                    Handler handler, std::vector<Middleware> inlineMiddlewares,
                    size_t maxBodyBytes) {
  Node* node = &impl_->root;
  for (std::string_view seg : SplitPattern(path)) {
    if (!seg.empty() && seg.front() == ':') {
      std::string_view name = seg.substr(1);
      if (name.empty()) throw std::invalid_argument("unnamed parameter in " + path);
      // A node has a single parameter child, so patterns sharing it must agree on the name:
      // "/a/:id" and "/a/:key/b" clash.
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->paramName = std::string(name);
      } else if (node->paramName != name) {
        throw std::invalid_argument("parameter :" + std::string(name) + " in " + path +
                                    " clashes with :" + node->paramName);
      }
      node = node->param.get();
      continue;
    }
    Node* child = node->Static(seg);
    if (child == nullptr) {
      node->statics.emplace_back(std::string(seg), std::make_unique<Node>());
      child = node->statics.back().second.get();
    }
    node = child;
  }
  for (const Route* r : node->routes) {
    if (r->method == method) throw std::invalid_argument("route registered twice: " + path);
  }
  auto route = std::make_unique<Route>(Route{std::move(method), std::move(path),
                                             std::move(middlewares), std::move(handler),
                                             std::move(inlineMiddlewares), maxBodyBytes});
  node->routes.push_back(route.get());
  if (mode_ == Mode::Debug) {
    console::Outf("[WEB-debug] {:<6} {:<60} --> {} handlers", route->method, route->pattern,
                  route->inlineMiddlewares.size() + route->middlewares.size() + 1);
  }
  // Ownership moves last, because route is null afterwards and the lines above still read it.
  impl_->routes.push_back(std::move(route));
}

const Route* Router::Find(std::string_view method, std::string_view path,
                          PathParams& params) const {
  // Match pops the parameters of each failed branch, so params is empty whenever null is returned.
  params.clear();
  if (path.empty() || path.front() != '/') return nullptr;
  return Match(impl_->root, method, path, params);
}

size_t Router::RouteCount() const { return impl_->routes.size(); }

// Lists the routes in order of registration; the pointers hold only while the router lives.
std::vector<const Route*> Router::Routes() const {
  std::vector<const Route*> out;
  out.reserve(impl_->routes.size());
  for (const auto& r : impl_->routes) out.push_back(r.get());
  return out;
}

}  // namespace procurat::web
