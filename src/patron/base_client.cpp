/*
 * Performs remote calls in the hprose format over a transport supplied as SendAndReceive. Invoke()
 * takes a pooled context and runs the invoke handlers, whose innermost step encodes the call,
 * passes it through the filter handlers and decodes the reply. The innermost filter step sends the
 * bytes and, on failure, may switch address, pause and send again. Failures come back as values,
 * since each chain step turns exceptions into results. The address list and the context pool have
 * their own mutexes; the handler lists have none, so handlers must be added before calls run.
 */
#include "patron/base_client.h"

#include <fmt/core.h>

#include <algorithm>
#include <optional>
#include <random>

#include "io/coro.h"
#include "patron/hprose_reader.h"
#include "patron/hprose_writer.h"

namespace procurat::patron {

std::string ToString(ResultMode m) {
  switch (m) {
    case ResultMode::Normal:
      return "Normal";
    case ResultMode::Serialized:
      return "Serialized";
    case ResultMode::Raw:
      return "Raw";
    case ResultMode::RawWithEndTag:
      return "RawWithEndTag";
  }
  return "unknown value of ResultMode";
}

// A value of another kind also yields def; numbers are not converted to text.
std::string ClientContext::GetString(const std::string& key, std::string def) const {
  const Value* v = Get(key);
  if (v == nullptr || v->kind() != hprose::Kind::String) return def;
  return v->Text();
}

void ClientContext::SetString(const std::string& key, std::string value) {
  UserData[key] = Value(std::move(value));
}

const Value* ClientContext::Get(const std::string& key) const {
  auto it = UserData.find(key);
  return it == UserData.end() ? nullptr : &it->second;
}

// Builds the tag C, the name, the optional argument list and the end tag z: "add" with 1 and 2
// becomes Cs3"add"a2{12}z. The list is left out when there are no arguments, except with byRef,
// whose flag has to follow a list. A failed argument discards the bytes written so far.
std::pair<std::string, Error> EncodeRequest(const std::string& name, const std::vector<Value>& args,
                                            bool byRef, bool simple) {
  hprose::Writer w(simple);
  w.WriteTag('C');
  w.WriteString(name);
  if (!args.empty() || byRef) {
    // The argument list is a serialization of its own.
    w.Reset();
    w.BeginList(args.size());
    for (const auto& a : args) {
      if (Error err = w.WriteValue(a)) return {std::string(), err};
    }
    w.End();
    if (byRef) w.WriteTag('t');
  }
  w.WriteTag('z');
  return {w.Take(), Error()};
}

namespace {

Error wrongResponse(std::string_view reply) {
  return Error(fmt::format("Wrong Response: \r\n{}", reply));
}

}  // namespace

// Takes a reply of the form R value, optionally A and an argument list, then z; or E, an error
// text and z. args is replaced when the A part is present and otherwise left alone.
CallResult DecodeReply(std::string_view reply, ResultMode mode, size_t resultCount,
                       std::vector<Value>& args) {
  CallResult out;
  if (reply.empty()) {
    out.Err = Error("unexpected EOF");
    return out;
  }
  if (reply.back() != 'z') {
    out.Err = wrongResponse(reply);
    return out;
  }
  // Both raw modes return before the tag is looked at, so an error sent by the server arrives as
  // bytes in Results and not in Err.
  if (mode == ResultMode::RawWithEndTag) {
    out.Results.emplace_back(hprose::Bytes{std::string(reply)});
    return out;
  }
  if (mode == ResultMode::Raw) {
    out.Results.emplace_back(hprose::Bytes{std::string(reply.substr(0, reply.size() - 1))});
    return out;
  }
  hprose::Reader r(reply);
  std::optional<char> tag = r.Peek();
  // The reply is not empty here, so there is a tag to read.
  r.TryTag(*tag);
  if (tag == 'E') {
    Value text;
    if (r.ReadValue(text) || text.kind() != hprose::Kind::String || !r.TryTag('z') || !r.AtEnd()) {
      out.Err = wrongResponse(reply);
    } else {
      out.Err = Error(text.Text());
    }
    return out;
  }
  if (tag != 'R') {
    out.Err = wrongResponse(reply);
    return out;
  }
  if (mode == ResultMode::Serialized) {
    std::string_view raw;
    if (r.ReadRaw(raw)) {
      out.Err = wrongResponse(reply);
      return out;
    }
    out.Results.emplace_back(hprose::Bytes{std::string(raw)});
  } else {
    Value v;
    if (r.ReadValue(v)) {
      out.Err = wrongResponse(reply);
      return out;
    }
    // With a count of zero the value has still been read, to reach what follows it, but is
    // dropped.
    if (resultCount == 1) {
      out.Results.push_back(std::move(v));
    } else if (resultCount > 1) {
      // Several results travel as one list, filling the expected results in order.
      if (v.kind() != hprose::Kind::List) {
        out.Err = wrongResponse(reply);
        return out;
      }
      out.Results = v.AsList();
    }
  }
  if (r.TryTag('A')) {
    // The argument list is a serialization of its own, as in EncodeRequest(), so references from
    // the result must not carry over.
    r.Reset();
    Value list;
    if (r.ReadValue(list) || list.kind() != hprose::Kind::List) {
      out.Results.clear();
      out.Err = wrongResponse(reply);
      return out;
    }
    args = list.AsList();
  }
  // The check of the last byte above does not catch surplus data: R1zz ends in z but is refused
  // here. Results are cleared so that they do not accompany an error.
  if (!r.TryTag('z') || !r.AtEnd()) {
    out.Results.clear();
    out.Err = wrongResponse(reply);
  }
  return out;
}

// retried counts from 0. Without failswitch the pauses are 500, 1000, 1500 ms and so on up to
// 5000. With failswitch and 3 addresses they are 0, 0, 500, 1000: the other two addresses are
// tried at once, and waiting begins when the first comes round again. The casts keep the
// difference signed, as it may be negative.
std::chrono::milliseconds RetryPause(int retried, size_t addresses, bool failswitch) {
  int64_t p = failswitch
                  ? (static_cast<int64_t>(retried) - static_cast<int64_t>(addresses)) * 500 + 1000
                  : static_cast<int64_t>(retried) * 500 + 500;
  return std::chrono::milliseconds(std::clamp<int64_t>(p, 0, 5000));
}

BaseClient::BaseClient() { InitBaseClient(); }

BaseClient::~BaseClient() = default;

// Restores the defaults and drops the handlers, but keeps the address list. The chains are rebuilt
// last, so they consist of the default steps alone.
void BaseClient::InitBaseClient() {
  invokeHandlers_.clear();
  filterHandlers_.clear();
  retry = 10;
  timeout = std::chrono::seconds(30);
  index_ = 0;
  failround_ = 0;
  // A request coroutine pauses without holding its I/O thread.
  Sleep = [](std::chrono::milliseconds d) { co::SleepFor(d); };
  rebuildInvokeChain();
  rebuildFilterChain();
}

Error BaseClient::SetURIList(std::vector<std::string> uriList) {
  static thread_local std::mt19937 rng{std::random_device{}()};
  std::shuffle(uriList.begin(), uriList.end(), rng);
  std::lock_guard lock(uriMu_);
  index_ = 0;
  failround_ = 0;
  uriList_ = std::move(uriList);
  uri_ = uriList_.empty() ? std::string() : uriList_[0];
  return {};
}

std::string BaseClient::URI() const {
  std::lock_guard lock(uriMu_);
  return uri_;
}

std::vector<std::string> BaseClient::URIList() const {
  std::lock_guard lock(uriMu_);
  return uriList_;
}

// Moves to the next address and counts a round on each return to the first: with 3 addresses,
// index 2 goes to 0 and failround_ rises. With fewer than two, each failure is a round.
void BaseClient::failswitch() {
  std::lock_guard lock(uriMu_);
  int32_t n = static_cast<int32_t>(uriList_.size());
  if (n < 2) {
    ++failround_;
    return;
  }
  int32_t i = index_.load();
  int32_t next;
  do {
    next = i + 1 >= n ? 0 : i + 1;
  } while (!index_.compare_exchange_weak(i, next));
  if (next == 0) ++failround_;
  uri_ = uriList_[static_cast<size_t>(next)];
}

namespace {

// Must be called inside a catch block: the bare throw rethrows the current exception, and without
// one it ends the process. Stack receives the name of the step, not a trace.
std::shared_ptr<const PanicError> caught(const char* where) {
  auto p = std::make_shared<PanicError>();
  try {
    throw;
  } catch (const std::exception& e) {
    p->Panic = e.what();
  } catch (...) {
    p->Panic = "unknown failure";
  }
  p->Stack = where;
  return p;
}

}  // namespace

void BaseClient::AddInvokeHandler(InvokeHandler h) {
  invokeHandlers_.push_back(std::move(h));
  rebuildInvokeChain();
}

void BaseClient::AddAfterFilterHandler(FilterHandler h) {
  filterHandlers_.push_back(std::move(h));
  rebuildFilterChain();
}

// Wraps from the last handler to the first, so handlers A and B run as A, B, defaultInvoke. Each
// link owns a copy of its handler and the rest of the chain.
void BaseClient::rebuildInvokeChain() {
  NextInvoke chain = [this](const std::string& name, std::vector<Value>& args, ClientContext& ctx) {
    try {
      return defaultInvoke(name, args, ctx);
    } catch (...) {
      // Err is set along with Panic, so outer steps can test Err alone.
      CallResult r;
      r.Panic = caught("default invoke step");
      r.Err = Error(r.Panic->Panic);
      return r;
    }
  };
  for (auto it = invokeHandlers_.rbegin(); it != invokeHandlers_.rend(); ++it) {
    chain = [h = *it, next = std::move(chain)](const std::string& name, std::vector<Value>& args,
                                               ClientContext& ctx) {
      try {
        return h(name, args, ctx, next);
      } catch (...) {
        CallResult r;
        r.Panic = caught("invoke handler");
        r.Err = Error(r.Panic->Panic);
        return r;
      }
    };
  }
  invokeChain_ = std::move(chain);
}

void BaseClient::rebuildFilterChain() {
  NextFilter chain = [this](std::string request, ClientContext& ctx) {
    try {
      return defaultAfterFilter(std::move(request), ctx);
    } catch (...) {
      FilterResult r;
      r.Panic = caught("default after-filter step");
      r.Err = Error(r.Panic->Panic);
      return r;
    }
  };
  for (auto it = filterHandlers_.rbegin(); it != filterHandlers_.rend(); ++it) {
    chain = [h = *it, next = std::move(chain)](std::string request, ClientContext& ctx) {
      try {
        return h(std::move(request), ctx, next);
      } catch (...) {
        FilterResult r;
        r.Panic = caught("after-filter handler");
        r.Err = Error(r.Panic->Panic);
        return r;
      }
    };
  }
  filterChain_ = std::move(chain);
}

CallResult BaseClient::defaultInvoke(const std::string& name, std::vector<Value>& args,
                                     ClientContext& ctx) {
  const InvokeSettings& s = ctx.Settings;
  auto [request, encErr] = EncodeRequest(name, args, s.ByRef, s.Simple);
  if (encErr) return CallResult{{}, encErr, nullptr};
  if (s.Oneway) {
    // Sent through the chain like any call, but the reply is not read.
    FilterResult sent = filterChain_(std::move(request), ctx);
    return CallResult{{}, sent.Err, sent.Panic};
  }
  FilterResult reply = filterChain_(std::move(request), ctx);
  if (reply.Err) return CallResult{{}, reply.Err, reply.Panic};
  return DecodeReply(reply.Data, s.Mode, s.ResultTypes.size(), args);
}

FilterResult BaseClient::defaultAfterFilter(std::string request, ClientContext& ctx) {
  if (!SendAndReceive) return FilterResult{{}, Error("no transport"), nullptr};
  // The request is passed without a move because a retry sends the same bytes again.
  auto [reply, err] = SendAndReceive(request, ctx);
  if (!err) return FilterResult{std::move(reply), {}, nullptr};
  return retrySendRequest(std::move(request), ctx, err);
}

// Retries only idempotent calls, as the server may have carried out a request whose reply was
// lost. Each retry goes back to defaultAfterFilter(), past the filter handlers, until Retried
// reaches Retry: a value of 10 allows 11 sends. The address is switched even when no retry
// follows, so the next call starts elsewhere. The caller gets the error of the last attempt.
FilterResult BaseClient::retrySendRequest(std::string request, ClientContext& ctx, Error err) {
  const InvokeSettings& s = ctx.Settings;
  if (s.Failswitch) failswitch();
  if (s.Idempotent && ctx.Retried < s.Retry) {
    int r = ctx.Retried++;
    auto pause = RetryPause(r, URIList().size(), s.Failswitch);
    if (pause.count() > 0) Sleep(pause);
    return defaultAfterFilter(std::move(request), ctx);
  }
  return FilterResult{{}, err, nullptr};
}

// The handle's deleter puts the context back into the pool instead of freeing it, so the client
// must outlive its handles.
BaseClient::ContextHandle BaseClient::GetClientContext(const InvokeSettings* settings) {
  std::unique_ptr<ClientContext> ctx;
  {
    std::lock_guard lock(poolMu_);
    if (!pool_.empty()) {
      ctx = std::move(pool_.back());
      pool_.pop_back();
    }
  }
  if (!ctx) ctx = std::make_unique<ClientContext>();
  // A pooled context still holds its previous call's data, so it is overwritten here; the call's
  // own entries go in afterwards and win over the client's.
  ctx->UserData = UserData;
  ctx->Settings = settings ? *settings : InvokeSettings{};
  for (const auto& [k, v] : ctx->Settings.UserData) ctx->UserData[k] = v;
  if (ctx->Settings.Timeout.count() <= 0) ctx->Settings.Timeout = timeout;
  // A Retry of 0 means the client's default, so retries are turned off through Idempotent.
  if (ctx->Settings.Retry <= 0) ctx->Settings.Retry = retry;
  ctx->Retried = 0;
  ctx->Client = this;
  return ContextHandle(ctx.release(), [this](ClientContext* c) {
    std::lock_guard lock(poolMu_);
    pool_.emplace_back(c);
  });
}

CallResult BaseClient::Invoke(const std::string& name, std::vector<Value>& args,
                              const InvokeSettings* settings) {
  ContextHandle ctx = GetClientContext(settings);
  CallResult r = invokeChain_(name, args, *ctx);
  // This also covers failed and one-way calls, so callers find the expected number of results
  // there too.
  if (r.Results.empty() && !ctx->Settings.ResultTypes.empty())
    r.Results.resize(ctx->Settings.ResultTypes.size());  // nulls read as zero values
  return r;
}

}  // namespace procurat::patron
