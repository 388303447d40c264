#pragma once
// Include in exactly one file of a test binary: interposes getaddrinfo so that a name ending
// in ".slow.test" resolves to 127.0.0.1 only once the test opens the gate (a name server
// that does not answer in time). SlowLookups() counts the lookups that reached the gate.
#include <dlfcn.h>
#include <netdb.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

namespace procurat::testing {

struct SlowNames {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> lookups{0};
};

inline SlowNames& TheSlowNames() {
  static SlowNames s;
  return s;
}

inline void OpenSlowNames() {
  SlowNames& s = TheSlowNames();
  std::lock_guard lock(s.mu);
  s.open = true;
  s.cv.notify_all();
}

inline int SlowLookups() { return TheSlowNames().lookups.load(); }

}  // namespace procurat::testing

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** res) {
  using Fn = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  std::string name = node ? node : "";
  const std::string suffix = ".slow.test";
  if (name.size() > suffix.size() && name.ends_with(suffix)) {
    auto& s = procurat::testing::TheSlowNames();
    ++s.lookups;
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return s.open; });
    return real("127.0.0.1", service, hints, res);
  }
  return real(node, service, hints, res);
}
