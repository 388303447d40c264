// FileWatcher on inotify. The directory of the file is watched, not the file itself, so that
// an editor that writes a new file and renames it over the old one is seen as well. The
// callback runs when the file is closed after writing (this also covers a file created anew)
// or when another file is renamed to its name. Events that arrive within a short quiet
// period are taken together, so a save made of several writes reloads once.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "config/settings.h"

// GCC 12 at -O2 takes the lengths in std::string's inlined copies for unbounded and warns of
// an overflow that cannot happen (GCC bugs 105545 and 105651).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

namespace procurat::config {

namespace {
constexpr int kQuietMillis = 50;
constexpr uint32_t kMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
}  // namespace

struct FileWatcher::Impl {
  int inotifyFd = -1;
  int stopFd = -1;
  std::string base;
  std::function<void()> onChange;
  std::thread thread;

  ~Impl() { CloseFds(); }

  void CloseFds() {
    if (inotifyFd >= 0) ::close(inotifyFd);
    if (stopFd >= 0) ::close(stopFd);
    inotifyFd = stopFd = -1;
  }

  // Reads the pending events. Returns whether one of them concerns the file; sets gone
  // when the directory itself went away.
  bool Drain(bool& gone) {
    alignas(struct inotify_event) char buf[8192];
    bool hit = false;
    while (true) {
      ssize_t n = ::read(inotifyFd, buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<struct inotify_event*>(p);
        if (ev->mask & IN_Q_OVERFLOW) hit = true;
        if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) gone = true;
        if (ev->len > 0 && (ev->mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) && base == ev->name) {
          hit = true;
        }
        p += sizeof(struct inotify_event) + ev->len;
      }
    }
    return hit;
  }

  // 1: inotify readable, 0: timeout, -1: stop requested or failure.
  int Wait(int timeoutMillis) {
    struct pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    while (true) {
      int r = ::poll(fds, 2, timeoutMillis);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return -1;
      if (fds[1].revents != 0) return -1;
      return r == 0 ? 0 : 1;
    }
  }

  void Loop() {
    bool gone = false;
    while (!gone) {
      int w = Wait(-1);
      if (w < 0) return;
      if (!Drain(gone)) continue;
      // Quiet period: further writes of the same save are taken with this one.
      while (true) {
        w = Wait(kQuietMillis);
        if (w < 0) return;
        if (w == 0) break;
        Drain(gone);
      }
      onChange();
    }
  }
};

FileWatcher::FileWatcher() : impl_(std::make_unique<Impl>()) {}

FileWatcher::~FileWatcher() { Stop(); }

Error FileWatcher::Start(const std::string& path, std::function<void()> onChange) {
  Stop();
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return Error("watch " + path + ": " + ec.message());
  std::string dir = abs.parent_path().string();
  if (dir.empty()) dir = "/";
  impl_->base = abs.filename().string();
  impl_->onChange = std::move(onChange);
  impl_->inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl_->inotifyFd < 0) return Error(std::string("inotify_init1: ") + std::strerror(errno));
  impl_->stopFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl_->stopFd < 0) {
    Error e(std::string("eventfd: ") + std::strerror(errno));
    impl_->CloseFds();
    return e;
  }
  if (::inotify_add_watch(impl_->inotifyFd, dir.c_str(), kMask) < 0) {
    Error e("watch " + dir + ": " + std::strerror(errno));
    impl_->CloseFds();
    return e;
  }
  impl_->thread = std::thread([impl = impl_.get()] { impl->Loop(); });
  return Error();
}

void FileWatcher::Stop() {
  if (impl_->stopFd >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(impl_->stopFd, &one, sizeof one);
  }
  if (impl_->thread.joinable()) {
    if (impl_->thread.get_id() == std::this_thread::get_id()) {
      // Stopped from its own callback: the loop ends when the callback returns.
      impl_->thread.detach();
      return;
    }
    impl_->thread.join();
  }
  impl_->CloseFds();
}

}  // namespace procurat::config
