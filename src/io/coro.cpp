#include "io/coro.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <vector>

#include "io/coro_spawn.h"

namespace procurat::co {
namespace asio = boost::asio;

namespace {

struct Frame {
  asio::yield_context* yield;
  Clock::time_point deadline = Clock::time_point::max();
};

// A coroutine may resume on another thread than it suspended on. The slot is reached
// through a call the compiler may not look into, so that no thread's slot address is kept
// across a suspension. clang, the fuzzing build, knows no noipa and warns of it.
#ifdef __clang__
#define PROCURAT_OPAQUE __attribute__((noinline))
#else
#define PROCURAT_OPAQUE __attribute__((noinline, noipa))
#endif
PROCURAT_OPAQUE Frame*& CurrentSlot() {
  thread_local Frame* current = nullptr;
  return current;
}

// Runs op(yield) with the slot cleared: while the coroutine is suspended its thread runs
// other work that must not see it.
template <typename Op>
auto Suspending(Op&& op) {
  Frame* fr = CurrentSlot();
  CurrentSlot() = nullptr;
  struct Restore {
    Frame* fr;
    ~Restore() { CurrentSlot() = fr; }
  } restore{fr};
  return op(*fr->yield);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kStackSize = 1024 * 1024;  // instrumented frames are several times larger
#else
constexpr size_t kStackSize = 256 * 1024;
#endif
constexpr size_t kKeptStacks = 256;

// Stacks with a guard page, kept for the next request: mapping and unmapping one per request
// would cost more system calls than the request itself (and an unmapping flushes the TLB of
// every thread). One list for all threads: a coroutine often ends on another thread than it
// began on, so per-thread lists would drain on one thread and overflow on the other.
class KeptStacks {
 public:
  boost::context::stack_context allocate() {
    {
      List& kept = Kept();
      std::lock_guard lock(kept.mu);
      if (!kept.list.empty()) {
        auto sc = kept.list.back();
        kept.list.pop_back();
        return sc;
      }
    }
    return Maker().allocate();
  }
  void deallocate(boost::context::stack_context& sc) noexcept {
    {
      List& kept = Kept();
      std::lock_guard lock(kept.mu);
      if (kept.list.size() < kKeptStacks) {
        kept.list.push_back(sc);
        return;
      }
    }
    Maker().deallocate(sc);
  }

 private:
  static boost::context::protected_fixedsize_stack Maker() {
    return boost::context::protected_fixedsize_stack(kStackSize);
  }
  struct List {
    std::mutex mu;
    std::vector<boost::context::stack_context> list;
  };
  // Never destroyed: an I/O thread may still end a coroutine while the process exits.
  static List& Kept() {
    static List* kept = new List;
    return *kept;
  }
};

}  // namespace

bool InCoroutine() { return CurrentSlot() != nullptr; }

namespace {
thread_local bool ioThread = false;
}  // namespace

bool OnIoThread() { return ioThread || InCoroutine(); }

IoThreadScope::IoThreadScope() : was_(ioThread) { ioThread = true; }
IoThreadScope::~IoThreadScope() { ioThread = was_; }

void Spawn(const asio::any_io_executor& ex, std::function<void()> fn) {
  asio::spawn(
      ex, std::allocator_arg, KeptStacks(),
      [fn = std::move(fn)](asio::yield_context yield) {
        Frame fr{&yield};
        CurrentSlot() = &fr;
        struct Clear {
          ~Clear() { CurrentSlot() = nullptr; }
        } clear;
        fn();
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
}

Clock::time_point RequestDeadline() {
  Frame* fr = CurrentSlot();
  return fr ? fr->deadline : Clock::time_point::max();
}

Clock::duration ClampFor(Clock::duration d) {
  auto r = RequestDeadline();
  if (r == Clock::time_point::max()) return d;
  auto left = r - Clock::now();
  if (left <= Clock::duration::zero()) return Clock::duration::zero();
  return left < d ? left : d;
}

DeadlineScope::DeadlineScope(Clock::time_point deadline) {
  Frame* fr = CurrentSlot();
  if (fr == nullptr) return;
  was_ = fr->deadline;
  set_ = true;
  if (deadline < fr->deadline) fr->deadline = deadline;
}

DeadlineScope::~DeadlineScope() {
  if (Frame* fr = CurrentSlot(); set_ && fr) fr->deadline = was_;
}

bool SpawnBeside(std::function<void()> fn) {
  Frame* fr = CurrentSlot();
  if (fr == nullptr) return false;
  // Posted, not started here: a coroutine started from inside this one would run on this
  // one's stack switch and leave the slot of the wrong frame behind.
  asio::any_io_executor ex = fr->yield->get_executor();
  asio::post(ex, [ex, fn = std::move(fn)]() mutable { Spawn(ex, std::move(fn)); });
  return true;
}

void SleepFor(Clock::duration d) {
  if (!InCoroutine()) {
    std::this_thread::sleep_for(d);
    return;
  }
  Suspending([&](asio::yield_context& y) {
    asio::steady_timer t(y.get_executor());
    t.expires_after(d);
    boost::system::error_code ec;
    t.async_wait(y[ec]);
  });
}

struct Event::State {
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;
  asio::steady_timer* timer = nullptr;  // of the coroutine waiting now
};

Event::Event() : st_(std::make_shared<State>()) {}
Event::~Event() = default;

void Event::Set() {
  std::lock_guard lock(st_->mu);
  if (st_->set) return;
  st_->set = true;
  st_->cv.notify_all();
  if (st_->timer == nullptr) return;
  // The timer belongs to the waiter's strand: it is cancelled there, where the waiter is
  // surely suspended in its wait or has already taken the timer away.
  asio::post(st_->timer->get_executor(), [st = st_] {
    std::lock_guard lock(st->mu);
    if (st->timer) st->timer->cancel();
  });
}

bool Event::IsSet() const {
  std::lock_guard lock(st_->mu);
  return st_->set;
}

bool Event::WaitUntil(Clock::time_point deadline) {
  if (!InCoroutine()) {
    std::unique_lock lock(st_->mu);
    if (deadline == Clock::time_point::max()) {
      st_->cv.wait(lock, [&] { return st_->set; });
      return true;
    }
    return st_->cv.wait_until(lock, deadline, [&] { return st_->set; });
  }
  return Suspending([&](asio::yield_context& y) {
    asio::steady_timer timer(y.get_executor());
    {
      std::lock_guard lock(st_->mu);
      if (st_->set) return true;
      timer.expires_at(deadline);
      st_->timer = &timer;
    }
    // Cleared however the wait ends: a coroutine unwound here must leave no pointer to its
    // stack behind.
    struct Forget {
      State& st;
      ~Forget() {
        std::lock_guard lock(st.mu);
        st.timer = nullptr;
      }
    } forget{*st_};
    boost::system::error_code ec;
    timer.async_wait(y[ec]);
    std::lock_guard lock(st_->mu);
    return st_->set;
  });
}

WaitQueue::Entry::Entry(WaitQueue& q) : q(q), ev(std::make_shared<Event>()) {
  it = q.waiters_.insert(q.waiters_.end(), ev);
}

WaitQueue::Entry::~Entry() { q.waiters_.erase(it); }

void WaitQueue::NotifyAll() {
  for (auto& ev : waiters_) ev->Set();
}

namespace {

// One name lookup under way, shared by every caller that asks for the same name meanwhile:
// a name server that hangs holds one thread per name, not one per caller.
struct Lookup {
  std::mutex mu;
  WaitQueue waiters;
  bool done = false;
  std::vector<std::string> addrs;
  std::string err;
};

struct Lookups {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<Lookup>> running;
};

// Never destroyed: a lookup thread may end while the process exits.
Lookups& TheLookups() {
  static Lookups* l = new Lookups;
  return *l;
}

void RunLookup(const std::string& host, Lookup& l) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::vector<std::string> addrs;
  std::string err;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    err = ::gai_strerror(rc);
  } else {
    for (addrinfo* a = res; a; a = a->ai_next) {
      char buf[INET6_ADDRSTRLEN];
      if (::getnameinfo(a->ai_addr, a->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) ==
          0) {
        addrs.emplace_back(buf);
      }
    }
    ::freeaddrinfo(res);
    if (addrs.empty()) err = "no address";
  }
  std::lock_guard lock(l.mu);
  l.addrs = std::move(addrs);
  l.err = std::move(err);
  l.done = true;
  l.waiters.NotifyAll();
}

}  // namespace

std::pair<std::vector<std::string>, std::string> ResolveHost(const std::string& host,
                                                             Clock::time_point deadline) {
  in6_addr numeric{};
  if (::inet_pton(AF_INET, host.c_str(), &numeric) == 1 ||
      ::inet_pton(AF_INET6, host.c_str(), &numeric) == 1) {
    return {{host}, {}};
  }
  std::shared_ptr<Lookup> l;
  {
    Lookups& all = TheLookups();
    std::lock_guard lock(all.mu);
    auto& slot = all.running[host];
    if (!slot) {
      if (all.running.size() > kMaxNameLookups) {
        all.running.erase(host);
        return {{}, "too many name lookups under way"};
      }
      slot = std::make_shared<Lookup>();
      std::thread([host, l = slot] {
        RunLookup(host, *l);
        Lookups& all = TheLookups();
        std::lock_guard lock(all.mu);
        if (auto it = all.running.find(host); it != all.running.end() && it->second == l)
          all.running.erase(it);
      }).detach();
    }
    l = slot;
  }
  std::unique_lock lock(l->mu);
  if (!l->waiters.WaitUntil(
          lock, [&] { return l->done; }, deadline))
    return {{}, "i/o timeout"};
  return {l->addrs, l->err};
}

size_t NameLookupsUnderWay() {
  Lookups& all = TheLookups();
  std::lock_guard lock(all.mu);
  return all.running.size();
}

namespace {

// Tells the watches registered with an io_context that it has shut down: a watch that
// outlives it (a pooled connection of a test's server) may then only close its descriptor.
class ContextLife : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit ContextLife(asio::execution_context& ctx)
      : service(ctx), alive(std::make_shared<std::atomic<bool>>(true)) {}
  void shutdown() override { *alive = false; }
  std::shared_ptr<std::atomic<bool>> alive;
};

}  // namespace

struct FdWatch::Impl {
  using Descriptor = asio::posix::stream_descriptor;
  Impl(const asio::any_io_executor& ex, int fd) : fd(fd) {
    auto& ctx = asio::query(ex, asio::execution::context);
    context = &ctx;
    alive = asio::use_service<ContextLife>(ctx).alive;
    // Bound to the io_context itself, not to the strand of the coroutine that registered it:
    // such a descriptor holds nothing that needs its destructor once the context is gone.
    asio::any_io_executor plain = ex;
    if (auto* st = ex.target<asio::strand<asio::io_context::executor_type>>())
      plain = st->get_inner_executor();
    new (storage) Descriptor(plain, fd);
  }
  ~Impl() {
    if (*alive) {
      get().~Descriptor();
    } else {
      ::close(fd);  // its service went with the context: the object cannot be destroyed
    }
  }
  Descriptor& get() { return *std::launder(reinterpret_cast<Descriptor*>(storage)); }

  asio::execution_context* context;
  std::shared_ptr<std::atomic<bool>> alive;
  int fd;
  alignas(Descriptor) unsigned char storage[sizeof(Descriptor)];
};

FdWatch::FdWatch(int fd) : fd_(fd) {}

FdWatch::~FdWatch() = default;

FdWatch::Ready FdWatch::Wait(bool read, bool write, std::chrono::milliseconds timeout) {
  if (!InCoroutine()) {
    pollfd p{};
    p.fd = fd_;
    p.events = static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0));
    int ms = timeout.count() < 0 ? -1 : static_cast<int>(timeout.count());
    int n;
    do {
      n = ::poll(&p, 1, ms);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Ready::Failed;
    return n == 0 ? Ready::TimedOut : Ready::Yes;
  }
  return Suspending([&](asio::yield_context& y) {
    // Registered with another io_context (a pooled connection used by another server, or a
    // context that is gone): registered anew with this one.
    if (impl_ && (!*impl_->alive ||
                  impl_->context != &asio::query(y.get_executor(), asio::execution::context))) {
      impl_.reset();
    }
    if (!impl_) {
      // A duplicate is registered: the owner may close its descriptor at any time (a broken
      // connection), and the number may then be reused by an unrelated socket.
      int dup = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
      if (dup < 0) return Ready::Failed;
      impl_ = std::make_unique<Impl>(y.get_executor(), dup);
    }
    auto& d = impl_->get();
    // A connection socket is writable nearly always: wait for writing when asked to.
    auto type =
        write ? asio::posix::descriptor_base::wait_write : asio::posix::descriptor_base::wait_read;
    boost::system::error_code ec;
    if (timeout.count() < 0) {
      d.async_wait(type, y[ec]);
      return ec ? Ready::Failed : Ready::Yes;
    }
    // The timer runs on the waiter's strand, so its handler and the waiter never overlap;
    // a handler that runs after the wait ended touches nothing.
    auto fired = std::make_shared<bool>(false);
    auto ended = std::make_shared<bool>(false);
    asio::steady_timer timer(y.get_executor());
    timer.expires_after(timeout);
    timer.async_wait([fired, ended, &d](boost::system::error_code e) {
      if (e || *ended) return;
      *fired = true;
      d.cancel();
    });
    d.async_wait(type, y[ec]);
    *ended = true;
    timer.cancel();
    if (*fired) return Ready::TimedOut;
    return ec ? Ready::Failed : Ready::Yes;
  });
}

}  // namespace procurat::co

#if defined(BOOST_USE_UCONTEXT)
// Debian's Boost.Context is built for its assembler variant; the ucontext variant, which
// the sanitizer builds use, needs its per-thread record of the running fiber from here.
namespace boost::context::detail {
namespace {
thread_local fiber_activation_record* runningFiber = nullptr;
struct MainRecord {
  ~MainRecord() { delete runningFiber; }
};
}  // namespace
fiber_activation_record*& fiber_activation_record::current() noexcept {
  thread_local MainRecord owner;
  (void)owner;
  if (runningFiber == nullptr) runningFiber = new fiber_activation_record();
  return runningFiber;
}
}  // namespace boost::context::detail
#endif
