/*
 * Lets tests run the client's real encoding and decoding without a network. Each send is decoded
 * by DecodeCall, appended to calls and then passed to the test's handler, whose bytes go back as
 * the reply. Result and Failure build such bytes for a value or an error text.
 */
#pragma once
// An in-process service behind a BaseClient: decodes each request and answers with the
// reply bytes the test's handler returns.
#include <functional>
#include <string>
#include <vector>

#include "patron/base_client.h"
#include "patron/hprose_reader.h"
#include "patron/hprose_writer.h"

namespace procurat::patron::testing {

struct Call {
  std::string name;
  std::vector<Value> args;
};

inline Call DecodeCall(const std::string& request) {
  Call c;
  hprose::Reader r(request);
  Value name;
  if (!r.TryTag('C') || r.ReadValue(name)) return c;
  c.name = name.Text();
  // The argument list counts its references from the start again, so the name must be forgotten
  // before it is read.
  r.Reset();
  if (r.Peek() == 'a') {
    Value list;
    if (!r.ReadValue(list)) c.args = list.AsList();
  }
  return c;
}

inline std::string Result(const Value& v) {
  hprose::Writer w;
  w.WriteTag('R');
  (void)w.WriteValue(v);
  w.WriteTag('z');
  return w.Take();
}

inline std::string Failure(const std::string& text) {
  hprose::Writer w;
  w.WriteTag('E');
  w.WriteString(text);
  w.WriteTag('z');
  return w.Take();
}

class FakeService {
 public:
  using Handler = std::function<std::string(const Call&)>;
  explicit FakeService(Handler h) : handler_(std::move(h)) {
    client.SendAndReceive = [this](const std::string& request, ClientContext&) {
      calls.push_back(DecodeCall(request));
      return std::make_pair(handler_(calls.back()), Error());
    };
  }
  BaseClient client;
  std::vector<Call> calls;

 private:
  Handler handler_;
};

}  // namespace procurat::patron::testing
