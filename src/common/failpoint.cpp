/*
 * Lets named points in the program report a hit or kill the process on demand, in builds that
 * define PROCURAT_FAILPOINTS. Hit, Arm, Disarm and Passes share one table under mu, which the
 * first of them to be called fills from the environment variable of the same name.
 */
#include "common/failpoint.h"

#ifdef PROCURAT_FAILPOINTS
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace procurat::failpoint {
namespace {

struct Point {
  int remaining = 0;  // negative: always
  bool kill = false;
  int passes = 0;
};

std::mutex mu;
std::map<std::string, Point, std::less<>>* points = nullptr;

// The table, with the points the environment arms on first use.
std::map<std::string, Point, std::less<>>& table() {
  // Callers hold mu, since neither the pointer test nor the filling is locked here.
  if (points) return *points;
  points = new std::map<std::string, Point, std::less<>>();
  if (const char* env = std::getenv("PROCURAT_FAILPOINTS")) {
    std::string_view list(env);
    while (!list.empty()) {
      auto comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      if (item.empty()) continue;
      auto eq = item.find('=');
      Point p;
      // "a,b=kill" arms a and b without limit, and b kills the process at its first pass.
      p.remaining = -1;
      p.kill = eq != std::string_view::npos && item.substr(eq + 1) == "kill";
      (*points)[std::string(item.substr(0, eq))] = p;
    }
  }
  return *points;
}

}  // namespace

bool Hit(std::string_view name) {
  bool kill = false;
  {
    std::lock_guard lock(mu);
    auto& t = table();
    auto it = t.find(name);
    // Unarmed names get an entry too, so Passes can count them.
    if (it == t.end()) it = t.emplace(std::string(name), Point()).first;
    Point& p = it->second;
    ++p.passes;
    if (p.remaining == 0) return false;
    if (p.remaining > 0) --p.remaining;
    kill = p.kill;
  }
  if (kill) ::kill(::getpid(), SIGKILL);
  return true;
}

void Arm(std::string_view name, int times) {
  std::lock_guard lock(mu);
  Point& p = table()[std::string(name)];
  // Rearming also clears the pass count and the kill flag; times 2 makes the next two Hit calls
  // return true and the third false.
  p = Point();
  p.remaining = times;
}

void Disarm(std::string_view name) {
  std::lock_guard lock(mu);
  table()[std::string(name)].remaining = 0;
}

int Passes(std::string_view name) {
  std::lock_guard lock(mu);
  auto& t = table();
  auto it = t.find(name);
  return it == t.end() ? 0 : it->second.passes;
}

}  // namespace procurat::failpoint
#endif
