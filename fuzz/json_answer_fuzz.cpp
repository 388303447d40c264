// JSON text decoded to a dynamic value, every node read through ToInt and Tostring, and
// the value written back with the answer writer: the output must parse as JSON, and
// writing what it reads must settle on one text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json_value.h"
#include "json/json_writer.h"

using namespace procurat;

namespace {

void ReadEveryNode(const Dynamic& v, int depth) {
  (void)ToInt(v);
  (void)Tostring(v);
  if (depth > 64) return;
  if (const auto* o = v.if_object()) {
    for (const auto& kv : *o) ReadEveryNode(kv.value(), depth + 1);
  } else if (const auto* a = v.if_array()) {
    for (const auto& e : *a) ReadEveryNode(e, depth + 1);
  }
}

std::string Write(const Dynamic& v) {
  JsonWriter w;
  w.Value(v);
  return w.Take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [v, err] = JsonDecodeWithError(text);
  if (err) return 0;
  ReadEveryNode(v, 0);
  const std::string once = Write(v);
  auto [again, err2] = JsonDecodeWithError(once);
  if (err2) abort();
  // The typed form (integers kept) must read the writer's output too.
  if (json::Parse(once, false).second) abort();
  // Invalid UTF-8 is written as the escape \ufffd and then reads as U+FFFD, which is written
  // as itself: from the second pass on the text must not change.
  const std::string twice = Write(again);
  auto [third, err3] = JsonDecodeWithError(twice);
  if (err3 || Write(third) != twice) abort();
  return 0;
}
