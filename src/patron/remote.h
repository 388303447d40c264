#pragma once
// Typed remote stubs. Remote<R(A...)> knows its argument and result types at compile time:
// arguments become wire values, results are read back into R. R is one of
//   void, T, std::tuple<T...>                 failures are raised as RemoteError
//   Error, std::tuple<T..., Error>            failures are returned in the Error
// A trailing Rest<T> argument is spread into single arguments (a variadic tail).
#include <fmt/core.h>

#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include "common/error.h"
#include "patron/base_client.h"
#include "patron/hprose_convert.h"

namespace procurat::patron {

template <typename T>
struct Rest {
  std::vector<T> values;
  Rest() = default;
  Rest(std::initializer_list<T> v) : values(v) {}
  explicit Rest(std::vector<T> v) : values(std::move(v)) {}
};

// A failed call of an entry without an error result.
class RemoteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace detail {

template <typename R>
struct ResultTraits {
  using Types = std::tuple<R>;
  static constexpr bool hasError = false;
  static R Make(Types&& t, const Error&) { return std::move(std::get<0>(t)); }
};
template <>
struct ResultTraits<void> {
  using Types = std::tuple<>;
  static constexpr bool hasError = false;
  static void Make(Types&&, const Error&) {}
};
template <>
struct ResultTraits<Error> {
  using Types = std::tuple<>;
  static constexpr bool hasError = true;
  static Error Make(Types&&, const Error& e) { return e; }
};

template <typename T>
struct IsError : std::is_same<T, Error> {};

template <typename... Ts>
struct ResultTraits<std::tuple<Ts...>> {
  static constexpr size_t n = sizeof...(Ts);
  static constexpr bool hasError = IsError<std::tuple_element_t<n - 1, std::tuple<Ts...>>>::value;
  template <size_t... I>
  static auto front(std::index_sequence<I...>)
      -> std::tuple<std::tuple_element_t<I, std::tuple<Ts...>>...>;
  using Types = std::conditional_t<hasError, decltype(front(std::make_index_sequence<n - 1>())),
                                   std::tuple<Ts...>>;
  static std::tuple<Ts...> Make(Types&& t, const Error& e) {
    if constexpr (hasError) {
      return std::tuple_cat(std::move(t), std::make_tuple(e));
    } else {
      return std::move(t);
    }
  }
};

template <typename T>
void AppendArg(std::vector<Value>& out, const T& a) {
  out.push_back(hprose::ToValue(a));
}
template <typename T>
void AppendArg(std::vector<Value>& out, const Rest<T>& rest) {
  for (const auto& a : rest.values) out.push_back(hprose::ToValue(a));
}

template <typename Tuple, size_t... I>
std::vector<std::type_index> TypeList(std::index_sequence<I...>) {
  return {std::type_index(typeid(std::tuple_element_t<I, Tuple>))...};
}

template <typename Tuple, size_t... I>
Error Convert(const std::vector<Value>& in, Tuple& out, std::index_sequence<I...>) {
  Error err;
  (void)((I < in.size() && (err = hprose::FromValue(in[I], std::get<I>(out))), !err) && ...);
  return err;
}

inline std::string RaisedText(const CallResult& r) {
  if (r.Panic) return fmt::format("{}\r\n{}", r.Panic->Panic, r.Panic->Stack);
  return r.Err.Text();
}

}  // namespace detail

template <typename Sig>
class Remote;

template <typename R, typename... A>
class Remote<R(A...)> {
  using Traits = detail::ResultTraits<R>;
  using Types = typename Traits::Types;
  static constexpr size_t kResults = std::tuple_size_v<Types>;

 public:
  static constexpr bool kReturnsError = Traits::hasError;

  void Bind(BaseClient* client, std::string name, InvokeSettings settings = {}) {
    client_ = client;
    name_ = std::move(name);
    settings_ = std::move(settings);
    settings_.ResultTypes = detail::TypeList<Types>(std::make_index_sequence<kResults>());
  }
  const std::string& Name() const { return name_; }
  const InvokeSettings& Settings() const { return settings_; }

  R operator()(const A&... args) const {
    Types results{};
    CallResult r;
    if (client_ == nullptr) {
      r.Err = Error("remote method " + name_ + " is not bound");
    } else {
      std::vector<Value> values;
      values.reserve(sizeof...(A));
      (detail::AppendArg(values, args), ...);
      r = client_->Invoke(name_, values, &settings_);
      if (!r.Err) r.Err = detail::Convert(r.Results, results, std::make_index_sequence<kResults>());
    }
    if constexpr (!Traits::hasError) {
      if (r.Err) throw RemoteError(detail::RaisedText(r));
    }
    return Traits::Make(std::move(results), r.Err);
  }

 private:
  BaseClient* client_ = nullptr;
  std::string name_;
  InvokeSettings settings_;
};

// Binds every entry of a service record (one that offers ForEachEntry) to the client;
// the remote name is the entry's name, after the namespace and "_" when one is given.
template <typename Service>
void UseService(BaseClient& client, Service* remoteService, const std::string& ns = {}) {
  if (remoteService == nullptr)
    throw std::invalid_argument("UseService: remoteService argument must be a pointer");
  remoteService->ForEachEntry([&](const char* name, auto& stub) {
    stub.Bind(&client, ns.empty() ? std::string(name) : ns + "_" + name);
  });
}

}  // namespace procurat::patron
