#include "patron/instance.h"

#include <fmt/core.h>

#include <cstdio>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "codec/md5.h"
#include "io/console_log.h"
#include "io/coro.h"
#include "obs/service_metrics.h"
#include "patron/fullduplex_tcp_client.h"

namespace procurat::patron {

namespace {

std::atomic<std::shared_ptr<Instance>> defaultInstance;

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string CredentialPrefix(const std::string& appID, const std::string& authKey,
                             int64_t unixSeconds, const std::string& clientInfo) {
  std::string t = std::to_string(unixSeconds);
  std::string prefix = appID + "|" + t + "|" + Md5Sum(appID + "&" + t + "&" + authKey) + clientInfo;
  prefix += '\0';
  return prefix;
}

bool IsConnectionLost(const std::string& text) {
  return text == "service stopped" || text.find("connection refused") != std::string::npos ||
         text.find("The Client is already closed") != std::string::npos;
}

namespace {
constexpr std::string_view kNotReopened = "user service connection not reopened within ";
// A reconnection's own deadline: the name lookup, the connect and the wait for the calls in
// flight on the old connection.
constexpr auto kReconnectDeadline = std::chrono::seconds(5);
}  // namespace

bool CannotReach(const std::string& t) {
  return IsConnectionLost(t) || t == "timeout" || t == "EOF" || t == "unexpected EOF" ||
         t == "no transport" || t.starts_with("dial ") || t.starts_with("read: ") ||
         t.starts_with("write: ") || t.starts_with("Wrong Response") || t.starts_with(kNotReopened);
}

Instance::Instance(const Option& option) : option_(option) {
  Sleep = [](std::chrono::milliseconds d) { co::SleepFor(d); };
}

Instance::~Instance() {
  {
    std::lock_guard lock(reMu_);
    stopping_ = true;
    reDone_.NotifyAll();
  }
  reWanted_.notify_all();
  if (reconnector_.joinable()) reconnector_.join();
}

struct Instance::Reconnection {
  bool started = false;
  bool done = false;
  Error err;
};

std::shared_ptr<Instance::Reconnection> Instance::reconnection() {
  // Under reMu_. One under way brings a new connection for every caller.
  if (!current_ || current_->done) {
    current_ = std::make_shared<Reconnection>();
    reWanted_.notify_all();
  }
  return current_;
}

void Instance::reconnector() {
  std::unique_lock lock(reMu_);
  for (;;) {
    reWanted_.wait(lock, [&] { return stopping_ || (current_ && !current_->started); });
    if (stopping_) return;
    auto r = current_;
    r->started = true;
    lock.unlock();
    Error err = reopen();
    lock.lock();
    r->err = err;
    r->done = true;
    reDone_.NotifyAll();
  }
}

Error Instance::reopen() {
  // Its own deadline, whoever waits for it: a slow name server or peer cannot cut it short
  // at a caller's bound.
  const auto deadline = co::Clock::now() + kReconnectDeadline;
  auto [dialed, err] = transport_->Dial(deadline);
  if (err) return err;
  // The calls in flight on the old connection end first; new calls wait meanwhile.
  if (!rmu_.try_lock_until(deadline)) {
    return Error("user service reconnection: calls in flight did not end in time");
  }
  std::unique_lock lock(rmu_, std::adopt_lock);
  transport_->Adopt(std::move(dialed));
  return {};
}

std::pair<std::shared_ptr<Instance>, Error> Instance::NewInstance(Option& option) {
  if (option.RetryInterval == 0) option.RetryInterval = 500;
  if (option.RetryCount == 0) option.RetryCount = 10;
  if (option.ReconnectWait <= 0) option.ReconnectWait = 1000;
  if (option.MaxConcurrentRequests <= 0) option.MaxConcurrentRequests = 51200;

  std::shared_ptr<Instance> inst(new Instance(option));
  std::string uri = fmt::format("tcp4://{}:{}/", option.IP, option.Port);
  try {
    inst->transport_ = std::make_unique<FullDuplexTCPClient>(std::vector<std::string>{uri});
  } catch (const std::invalid_argument& e) {
    return {nullptr, Error(e.what())};
  }
  FullDuplexTCPClient& t = *inst->transport_;
  t.MaxConcurrentRequests = static_cast<int>(
      std::min<int64_t>(option.MaxConcurrentRequests, std::numeric_limits<int>::max()));
  if (Error err = t.Init()) return {nullptr, err};

  Instance* self = inst.get();
  t.AddInvokeHandler([self](const std::string& name, std::vector<Value>& args, ClientContext& ctx,
                            const NextInvoke& next) { return self->guard(name, args, ctx, next); });
  t.AddAfterFilterHandler([self](std::string request, ClientContext& ctx, const NextFilter& next) {
    const Option& o = self->option_;
    return next(
        CredentialPrefix(o.AppID, o.AuthKey, unixNow(), ctx.GetString("clientinfo")) + request,
        ctx);
  });
  UseService(t, &inst->api_);
  inst->reconnector_ = std::thread([self] { self->reconnector(); });
  return {inst, Error()};
}

CallResult Instance::guard(const std::string& name, std::vector<Value>& args, ClientContext& ctx,
                           const NextInvoke& next) {
  int64_t cur = ++curConcurrent_;
  int64_t seen = maxConcurrent_.load();
  while (seen < cur && !maxConcurrent_.compare_exchange_weak(seen, cur)) {
  }
  struct Leave {
    std::atomic<int64_t>& c;
    ~Leave() { --c; }
  } leave{curConcurrent_};
  auto& m = metrics::Service();
  m.userServiceCalls.Inc();
  metrics::GaugeScope inFlight(m.userServiceInFlight);
  m.userServiceInFlightMax.SetMax(inFlight.Raised());
  auto counted = [&m](CallResult r) {
    if (r.Err) m.userServiceFailed.Inc();
    return r;
  };

  if (name == "OpDataX" && !args.empty()) {
    // The client description travels in the credential prefix, not as an argument.
    ctx.SetString("clientinfo",
                  args.front().kind() == hprose::Kind::String ? args.front().Text() : "");
    args.erase(args.begin());
  }

  int64_t reopenFailures = 0;
  int64_t repeats = 0;
  // Set when the call first finds the connection lost: the reconnection it waits for (its
  // own or another caller's), every pause and the repeat fit before it. Past it the call
  // fails, and a request answers "user service unavailable" instead of hanging on.
  std::optional<co::Clock::time_point> reopenBy;
  for (;;) {
    CallResult r;
    uint64_t generation;
    {
      std::shared_lock lock(rmu_);
      generation = transport_->Generation();
      auto start = std::chrono::steady_clock::now();
      r = next(name, args, ctx);
      if (option_.SlowLimit > 0 &&
          std::chrono::steady_clock::now() - start >= std::chrono::seconds(option_.SlowLimit)) {
        console::Outf("[{}] patron call times exceeds {} seconds", name, option_.SlowLimit);
      }
    }
    if (!r.Err || !IsConnectionLost(r.Err.Text())) return counted(std::move(r));

    if (!reopenBy) {
      reopenBy = co::Clamp(co::Clock::now() + std::chrono::milliseconds(option_.ReconnectWait));
    }
    std::shared_ptr<Reconnection> re;
    {
      std::unique_lock lock(reMu_);
      // Callers that lost the same connection share one reconnection: whoever comes after it
      // repeats the call on the new connection.
      if (transport_->Generation() == generation) {
        re = reconnection();
        if (!reDone_.WaitUntil(
                lock, [&] { return re->done || stopping_; }, *reopenBy) ||
            !re->done) {
          return counted(CallResult{
              {}, Error(fmt::format("{}{} ms", kNotReopened, option_.ReconnectWait)), nullptr});
        }
      }
    }
    if (re && re->err) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*reopenBy - co::Clock::now());
      // A pause that would end at the bound leaves no room for another attempt.
      if (reopenFailures >= option_.RetryCount || left.count() <= 0 ||
          left <= std::chrono::milliseconds(option_.RetryInterval)) {
        return counted(CallResult{{}, re->err, nullptr});
      }
      Sleep(std::chrono::milliseconds(option_.RetryInterval));
      ++reopenFailures;
      continue;
    }
    // A service that keeps answering "service stopped" must not hold the caller forever.
    if (repeats >= std::max<int64_t>(option_.RetryCount, 1)) return counted(std::move(r));
    ++repeats;
  }
}

Instance::ClientHandle Instance::GetClient() {
  std::unique_ptr<Patron> p;
  {
    std::lock_guard lock(poolMu_);
    if (!clientPool_.empty()) {
      p = std::move(clientPool_.back());
      clientPool_.pop_back();
    }
  }
  if (!p) p = std::make_unique<Patron>(NewClient());
  return ClientHandle(p.release(), [this](Patron* c) {
    c->Reset();  // no caller sees another caller's state
    std::lock_guard lock(poolMu_);
    clientPool_.emplace_back(c);
  });
}

Error Connect(Option& option) {
  auto [inst, err] = Instance::NewInstance(option);
  if (err) return err;
  SetDefaultInstance(std::move(inst));
  return {};
}

std::shared_ptr<Instance> DefaultInstance() { return defaultInstance.load(); }

void SetDefaultInstance(std::shared_ptr<Instance> instance) {
  defaultInstance.store(std::move(instance));
}

}  // namespace procurat::patron
