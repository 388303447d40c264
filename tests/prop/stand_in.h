#pragma once
// Runs the prop server stand-in as a child process and talks to its control channel.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace procurat::prop::testing {

class PropStandIn {
 public:
  // stderrPath: where its standard error goes (appended; the operation log of --log-ops);
  // empty: this process's standard error.
  explicit PropStandIn(std::vector<std::string> args = {}, const std::string& stderrPath = "") {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    if (!stderrPath.empty()) {
      posix_spawn_file_actions_addopen(&fa, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                       0644);
    }
    // Nothing else of ours (a death test's pipe, say) may stay open in the stand-in.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    std::vector<std::string> all{PROP_STAND_IN};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, PROP_STAND_IN, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    if (rc != 0) throw std::runtime_error("cannot start the prop stand-in");
    in_ = fdopen(in[1], "w");
    out_ = fdopen(out[0], "r");
    std::string first = ReadLine();
    if (first.rfind("port=", 0) != 0) throw std::runtime_error("stand-in said: " + first);
    port_ = std::stoi(first.substr(5));
  }
  ~PropStandIn() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    fclose(in_);
    fclose(out_);
  }
  PropStandIn(const PropStandIn&) = delete;
  PropStandIn& operator=(const PropStandIn&) = delete;

  int Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // One command, one answer line.
  std::string Command(const std::string& line) {
    std::fputs((line + "\n").c_str(), in_);
    std::fflush(in_);
    return ReadLine();
  }
  // A field of "stats" ("requests", "heartbeats", ...).
  long Stat(const std::string& name) {
    std::string s = Command("stats");
    auto pos = s.find(" " + name + "=");
    if (pos == std::string::npos) return -1;
    return std::stol(s.substr(pos + name.size() + 2));
  }

 private:
  std::string ReadLine() {
    std::string line;
    int c;
    while ((c = std::fgetc(out_)) != EOF && c != '\n') line += static_cast<char>(c);
    return line;
  }

  pid_t pid_ = 0;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
  int port_ = 0;
};

// Polls until the condition holds or the limit passes; for waiting on another process.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

}  // namespace procurat::prop::testing
