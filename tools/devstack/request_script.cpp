#include "request_script.h"

#include <chrono>
#include <thread>
#include <tuple>

#include "json/json_record.h"

namespace procurat::devstack {

struct RequestScript::Scripted {
  int64_t Status = 200;
  std::string Body;
  std::string ContentType = "application/json; charset=utf-8";
  int64_t DelayMs = 0;
  std::string Path;   // only peer paths containing this
  int64_t Times = 0;  // how many requests get it; 0 = all until reset
  static constexpr auto kJsonFields = std::make_tuple(
      JsonField("status", &Scripted::Status), JsonField("body", &Scripted::Body),
      JsonField("content_type", &Scripted::ContentType), JsonField("delay_ms", &Scripted::DelayMs),
      JsonField("path", &Scripted::Path), JsonField("times", &Scripted::Times));
};

struct RequestScript::Held {
  std::string Path;
  int64_t DelayMs = 0;
  int64_t Times = 0;  // 0 = all until reset
  static constexpr auto kJsonFields =
      std::make_tuple(JsonField("path", &Held::Path), JsonField("delay_ms", &Held::DelayMs),
                      JsonField("times", &Held::Times));
};

// Defined here, where Scripted and Held are complete types: the unique_ptr members cannot destroy
// them from the header.
RequestScript::RequestScript() = default;
RequestScript::~RequestScript() = default;

HttpAnswer RequestScript::Json(std::string body) {
  HttpAnswer a;
  a.body = std::move(body);
  return a;
}

std::optional<HttpAnswer> RequestScript::Control(const HttpRequest& req) {
  if (req.path == "/_requests") {
    JsonWriter w;
    w.BeginArray();
    std::lock_guard lock(mu_);
    for (const auto& r : log_) {
      auto ct = r.headers.find("content-type");
      w.BeginObject();
      w.Key("method");
      w.String(r.method);
      w.Key("target");
      w.String(r.target);
      w.Key("content_type");
      w.String(ct == r.headers.end() ? "" : ct->second);
      w.Key("body");
      w.String(r.body);
      w.EndObject();
    }
    w.EndArray();
    return Json(w.Take());
  }
  if (req.path == "/_reset") {
    std::lock_guard lock(mu_);
    log_.clear();
    scripted_.reset();
    held_.reset();
    return Json("{}");
  }
  if (req.path == "/_answer") {
    auto s = std::make_unique<Scripted>();
    // Decoded into a new object first, so a bad body leaves the current script in place.
    if (Error e = JsonDecodeWithError(req.body, *s))
      return HttpAnswer{400, "Bad Request", "text/plain", e.Text()};
    std::lock_guard lock(mu_);
    scripted_ = std::move(s);
    return Json("{}");
  }
  if (req.path == "/_hold") {
    auto h = std::make_unique<Held>();
    if (Error e = JsonDecodeWithError(req.body, *h))
      return HttpAnswer{400, "Bad Request", "text/plain", e.Text()};
    std::lock_guard lock(mu_);
    if (h->DelayMs > 0)
      held_ = std::move(h);
    else
      held_.reset();
    return Json("{}");
  }
  return std::nullopt;
}

void RequestScript::Hold(const HttpRequest& req) {
  int64_t delayMs = 0;
  {
    std::lock_guard lock(mu_);
    // An empty Path is found in every string, so it matches all requests.
    if (!held_ || req.path.find(held_->Path) == std::string::npos) return;
    delayMs = held_->DelayMs;
    // A Times of 2 goes to 1, then to 0 and the hold ends; a Times of 0 skips the countdown and
    // lasts until reset or replaced.
    if (held_->Times > 0 && --held_->Times == 0) held_.reset();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
}

std::optional<HttpAnswer> RequestScript::Record(const HttpRequest& req) {
  std::optional<Scripted> s;
  {
    std::lock_guard lock(mu_);
    log_.push_back(req);
    if (scripted_ && req.path.find(scripted_->Path) != std::string::npos) {
      // Copied before the countdown, which may destroy the script, and so the wait below needs no
      // lock.
      s = *scripted_;
      if (scripted_->Times > 0 && --scripted_->Times == 0) scripted_.reset();
    }
  }
  if (!s) return std::nullopt;
  std::this_thread::sleep_for(std::chrono::milliseconds(s->DelayMs));
  int status = static_cast<int>(s->Status);
  return HttpAnswer{status, ReasonPhrase(status), s->ContentType, s->Body};
}

}  // namespace procurat::devstack
