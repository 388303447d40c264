/*
 * Keeps one process-wide table of named points, each with its firings left and a pass counter. Hit
 * counts the pass and decides under the mutex whether it fires, then kills or waits with the mutex
 * released. Arm, Disarm and Passes use the same table, which the first call of the four fills from
 * the environment.
 */
#include "fault/failpoint.h"

#ifdef PROCURAT_FAILPOINTS
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "io/coro.h"

namespace procurat::failpoint {
namespace {

struct Point {
  int remaining = 0;  // negative: always
  bool kill = false;
  std::string hold;  // a file: the pass waits until it exists
  int passes = 0;
};

std::mutex mu;
std::map<std::string, Point, std::less<>>* points = nullptr;

// The table, with the points the environment arms on first use.
std::map<std::string, Point, std::less<>>& table() {
  // Callers must hold mu: neither this check nor the fill below locks anything.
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
      // With "a,b=kill", a has no '=' and fires on every pass; b does too, and also gets kill.
      p.remaining = -1;
      std::string_view how = eq == std::string_view::npos ? "" : item.substr(eq + 1);
      p.kill = how == "kill";
      if (how.substr(0, 5) == "hold:") p.hold = std::string(how.substr(5));
      (*points)[std::string(item.substr(0, eq))] = p;
    }
  }
  return *points;
}

}  // namespace

bool Hit(std::string_view name) {
  bool kill = false;
  std::string hold;
  {
    std::lock_guard lock(mu);
    auto& t = table();
    auto it = t.find(name);
    if (it == t.end()) it = t.emplace(std::string(name), Point()).first;
    Point& p = it->second;
    ++p.passes;
    // An unarmed or used-up point stops here, already counted: after Arm(name, 2) the third pass
    // returns false.
    if (p.remaining == 0) return false;
    if (p.remaining > 0) --p.remaining;
    kill = p.kill;
    // Copied out because the wait below can last a minute, and holding mu would block other
    // callers.
    hold = p.hold;
  }
  if (kill) ::kill(::getpid(), SIGKILL);
  if (!hold.empty()) {
    // Says it arrived (FILE.reached), then waits, suspended in a request, for FILE; a test
    // that never releases it still ends after a minute.
    if (FILE* f = std::fopen((hold + ".reached").c_str(), "w")) std::fclose(f);
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (::access(hold.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < until) {
      co::SleepFor(std::chrono::milliseconds(10));
    }
  }
  return true;
}

void Arm(std::string_view name, int times) {
  std::lock_guard lock(mu);
  Point& p = table()[std::string(name)];
  // Also clears the pass count and any kill or hold from the environment.
  p = Point();
  p.remaining = times;
}

void Disarm(std::string_view name) {
  std::lock_guard lock(mu);
  // The pass count is kept, so Passes still reports earlier hits.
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
