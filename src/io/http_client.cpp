#include "io/http_client.h"

#include <curl/curl.h>
#include <fmt/core.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "io/coro.h"
#include "obs/service_metrics.h"

namespace procurat {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isTokenChar(c)) return false;
  return true;
}

std::string_view reasonPhrase(long status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

struct Receiver {
  HttpExchange* ex;
  size_t max;
  bool headersDone = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Receiver*>(user);
  if (size * n > r->max - std::min(r->max, r->ex->body.size())) {
    // Memory for an answer stays bounded whatever the peer sends; 0 ends the transfer.
    r->ex->tooLarge = true;
    return 0;
  }
  r->ex->body.append(data, size * n);
  return size * n;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Receiver*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a redirect or an interim 1xx) replaces the previous one.
    size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n' || rest.back() == ' '))
      rest.remove_suffix(1);
    r->ex->statusLine = std::string(rest);
    r->ex->body.clear();
    r->headersDone = false;
  } else if (line == "\r\n" || line == "\n") {
    r->headersDone = true;
  }
  return size * n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

HttpExchange badRequest(std::string text) {
  HttpExchange ex;
  ex.outcome = HttpExchange::Outcome::BadRequest;
  ex.error = Error(std::move(text));
  return ex;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  if (!isToken(name)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

namespace {

// One call on a kept handle: its options, and what must live until the transfer ends.
struct Call {
  explicit Call(const HttpRequest& r) : req(r), rx{&ex, r.maxAnswerBytes} {}
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // Checks the request and sets the handle up; false (ex says why) when it cannot be sent.
  bool Prepare(CURL* c) {
    if (!isToken(req.method)) {
      ex = badRequest(fmt::format("invalid method \"{}\"", req.method));
      return false;
    }
    url.reset(curl_url());
    if (!url) {
      ex = badRequest("out of memory");
      return false;
    }
    if (CURLUcode uc = curl_url_set(url.get(), CURLUPART_URL, req.url.c_str(), 0);
        uc != CURLUE_OK) {
      ex = badRequest(fmt::format("parse \"{}\": {}", req.url, curl_url_strerror(uc)));
      return false;
    }
    // libcurl adds these on its own unless told otherwise.
    addHeader("Expect:");
    bool hasContentType = false;
    for (const auto& [name, value] : req.headers) {
      if (!isToken(name) || value.find_first_of("\r\n") != std::string::npos) {
        ex = badRequest(fmt::format("invalid header \"{}\"", name));
        return false;
      }
      if (curl_strequal(name.c_str(), "Content-Type")) hasContentType = true;
      addHeader(value.empty() ? name + ";" : name + ": " + value);
    }
    if (!hasContentType) addHeader("Content-Type:");

    // Options of the previous call go; the connection and DNS caches stay.
    curl_easy_reset(c);
    curl_easy_setopt(c, CURLOPT_CURLU, url.get());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // A name lookup still running at the time-out is left to finish on its own thread
    // instead of being joined on the I/O thread.
    curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    // An announced length above the cap fails before the body is read.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.maxAnswerBytes));
    if (req.method == "POST") {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &rx);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &rx);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    return true;
  }

  HttpExchange Finish(CURL* c, CURLcode rc) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &ex.status);
    curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &ex.newConnections);
    // Nothing of this call may outlive it in the kept handle.
    curl_easy_setopt(c, CURLOPT_CURLU, nullptr);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
    if (ex.status != 0 && ex.statusLine.find(' ') == std::string::npos) {
      // HTTP/2 carries no reason phrase.
      std::string_view reason = reasonPhrase(ex.status);
      ex.statusLine =
          reason.empty() ? std::to_string(ex.status) : fmt::format("{} {}", ex.status, reason);
    }
    if (rc == CURLE_OK) {
      ex.outcome = HttpExchange::Outcome::Answered;
      return std::move(ex);
    }
    std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    ex.timedOut = rc == CURLE_OPERATION_TIMEDOUT;
    if (ex.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
      ex.tooLarge = true;
      ex.outcome = HttpExchange::Outcome::NoAnswer;
      ex.body.clear();
      ex.error = Error(fmt::format("{} \"{}\": answer larger than {} bytes", req.method, req.url,
                                   req.maxAnswerBytes));
      return std::move(ex);
    }
    ex.error = Error(fmt::format("{} \"{}\": {}", req.method, req.url, why));
    bool redirecting = ex.status >= 300 && ex.status < 400;
    ex.outcome = rx.headersDone && !redirecting ? HttpExchange::Outcome::BodyFailed
                                                : HttpExchange::Outcome::NoAnswer;
    if (ex.outcome == HttpExchange::Outcome::NoAnswer) ex.body.clear();
    return std::move(ex);
  }

  void addHeader(const std::string& line) {
    curl_slist* l = curl_slist_append(headers.get(), line.c_str());
    if (l) {
      (void)headers.release();
      headers.reset(l);
    }
  }

  const HttpRequest& req;
  HttpExchange ex;
  Receiver rx;
  std::unique_ptr<CURLU, UrlDeleter> url;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  char errbuf[CURL_ERROR_SIZE] = {0};
};

// Outside a request coroutine: libcurl's blocking transfer on a handle kept per thread.
HttpExchange performHere(const HttpRequest& req) {
  globalInit();
  // One handle per thread, kept: its connection cache keeps connections to a host open
  // between calls (keep-alive), so a call opens no new TCP connection and resolves nothing.
  thread_local std::unique_ptr<CURL, CurlDeleter> kept;
  if (!kept) kept.reset(curl_easy_init());
  if (!kept) return badRequest("curl_easy_init failed");
  Call call(req);
  if (!call.Prepare(kept.get())) return std::move(call.ex);
  return call.Finish(kept.get(), curl_easy_perform(kept.get()));
}

// Inside a request coroutine: libcurl's multi interface on the I/O thread, its sockets
// waited for like the database's. A client is a multi handle (which owns the kept
// connections) and its one easy handle; a call takes one for itself, so no two calls
// share a handle, and gives it back for the next call to reuse its connections.
struct Client {
  Client() : multi(curl_multi_init()), easy(curl_easy_init()) {
    if (multi) {
      curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Client::OnSocket);
      curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    }
  }
  ~Client() {
    if (multi) curl_multi_cleanup(multi);  // closes the kept connections (OnClose)
    if (easy) curl_easy_cleanup(easy);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // What libcurl wants to wait for on a socket of the running transfer.
  static int OnSocket(CURL*, curl_socket_t s, int what, void* self, void*) {
    auto* c = static_cast<Client*>(self);
    if (what == CURL_POLL_REMOVE) {
      c->wanted.erase(s);
    } else {
      c->wanted[s] = what;
    }
    return 0;
  }
  // libcurl closes a socket: its watch goes first (the watch holds a duplicate that would
  // keep the connection open).
  static int OnClose(void* self, curl_socket_t s) {
    auto* c = static_cast<Client*>(self);
    c->watches.erase(s);
    c->wanted.erase(s);
    return ::close(s);
  }

  co::FdWatch& Watch(curl_socket_t s) {
    auto& w = watches[s];
    if (!w) w = std::make_unique<co::FdWatch>(s);
    return *w;
  }

  CURLM* multi;
  CURL* easy;
  std::map<curl_socket_t, int> wanted;
  std::map<curl_socket_t, std::unique_ptr<co::FdWatch>> watches;
};

constexpr size_t kKeptClients = 64;

struct Clients {
  std::mutex mu;
  std::vector<std::unique_ptr<Client>> idle;
};
// Never destroyed: a request may still give a client back while the process exits.
Clients& clients() {
  static auto* c = new Clients;
  return *c;
}

HttpExchange performInCoroutine(const HttpRequest& req) {
  globalInit();
  std::unique_ptr<Client> client;
  {
    auto& all = clients();
    std::lock_guard lock(all.mu);
    if (!all.idle.empty()) {
      client = std::move(all.idle.back());
      all.idle.pop_back();
    }
  }
  if (!client) client = std::make_unique<Client>();
  if (!client->multi || !client->easy) return badRequest("curl_multi_init failed");
  struct GiveBack {
    std::unique_ptr<Client>& client;
    bool attached = false;  // the easy handle is in the multi handle
    ~GiveBack() {
      // A coroutine unwound in its wait (its io_context went away) leaves it attached.
      if (attached) curl_multi_remove_handle(client->multi, client->easy);
      auto& all = clients();
      std::lock_guard lock(all.mu);
      if (all.idle.size() < kKeptClients) all.idle.push_back(std::move(client));
    }
  } giveBack{client};

  Call call(req);
  CURL* easy = client->easy;
  if (!call.Prepare(easy)) return std::move(call.ex);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Client::OnClose);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, client.get());
  CURLM* multi = client->multi;
  if (CURLMcode mc = curl_multi_add_handle(multi, easy); mc != CURLM_OK) {
    return call.Finish(easy, CURLE_FAILED_INIT);
  }
  giveBack.attached = true;
  int running = 0;
  auto act = [&](curl_socket_t s, int events) {
    return curl_multi_socket_action(multi, s, events, &running);
  };
  CURLMcode mc = act(CURL_SOCKET_TIMEOUT, 0);
  while (mc == CURLM_OK && running > 0) {
    long ms = -1;
    curl_multi_timeout(multi, &ms);  // libcurl's next deadline (the call's time-out among them)
    if (ms == 0) {
      mc = act(CURL_SOCKET_TIMEOUT, 0);
      continue;
    }
    auto& wanted = client->wanted;
    // Without a deadline of libcurl's a look now and then all the same.
    auto wait = std::chrono::milliseconds(ms < 0 ? 1000 : std::min(ms, 1000L));
    if (wanted.size() == 1) {
      auto [s, what] = *wanted.begin();
      bool out = what & CURL_POLL_OUT;
      auto ready = client->Watch(s).Wait(!out, out, wait);
      // A watch that cannot be set up (no descriptor left) must not spin until the deadline.
      if (ready == co::FdWatch::Ready::Failed)
        co::SleepFor(std::min(wait, std::chrono::milliseconds(10)));
      mc = ready == co::FdWatch::Ready::Yes ? act(s, out ? CURL_CSELECT_OUT : CURL_CSELECT_IN)
                                            : act(CURL_SOCKET_TIMEOUT, 0);
      continue;
    }
    // None, or several (connections being raced): a short pause, then a look at each.
    co::SleepFor(std::min(wait, std::chrono::milliseconds(wanted.empty() ? 1000 : 5)));
    std::vector<pollfd> fds;
    for (auto [s, what] : wanted) {
      short ev = static_cast<short>(((what & CURL_POLL_IN) ? POLLIN : 0) |
                                    ((what & CURL_POLL_OUT) ? POLLOUT : 0));
      fds.push_back(pollfd{s, ev, 0});
    }
    if (!fds.empty() && ::poll(fds.data(), fds.size(), 0) > 0) {
      for (const auto& p : fds) {
        int ev = ((p.revents & POLLIN) ? CURL_CSELECT_IN : 0) |
                 ((p.revents & POLLOUT) ? CURL_CSELECT_OUT : 0) |
                 ((p.revents & (POLLERR | POLLHUP)) ? CURL_CSELECT_ERR : 0);
        if (ev != 0 && mc == CURLM_OK) mc = act(p.fd, ev);
      }
    }
    if (mc == CURLM_OK) mc = act(CURL_SOCKET_TIMEOUT, 0);
  }
  CURLcode rc = CURLE_OK;
  if (mc != CURLM_OK) {
    rc = CURLE_RECV_ERROR;
    if (!call.errbuf[0]) {
      std::snprintf(call.errbuf, sizeof call.errbuf, "%s", curl_multi_strerror(mc));
    }
  }
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
    if (m->msg == CURLMSG_DONE && m->easy_handle == easy) rc = m->data.result;
  }
  curl_multi_remove_handle(multi, easy);
  giveBack.attached = false;
  return call.Finish(easy, rc);
}

}  // namespace

namespace {

const char* PeerOutcome(const HttpExchange& ex) {
  if (ex.outcome == HttpExchange::Outcome::Answered) {
    return ex.status >= 200 && ex.status < 300 ? "ok" : "http_error";
  }
  return ex.timedOut ? "timeout" : "transport_error";
}

}  // namespace

namespace {

// A call inside a request ends by the request's deadline; none is started once it passed.
HttpExchange performClamped(const HttpRequest& req) {
  if (!co::InCoroutine()) return performHere(req);
  auto left = std::chrono::floor<std::chrono::milliseconds>(co::ClampFor(req.timeout));
  if (left >= req.timeout) return performInCoroutine(req);
  HttpExchange ex;
  if (left.count() <= 0) {
    ex.timedOut = true;
    ex.error = Error("request deadline passed before the call");
  } else {
    HttpRequest cut = req;
    cut.timeout = left;
    ex = performInCoroutine(cut);
  }
  if (ex.timedOut) metrics::Service().requestDeadlines.With({"http_out"}).Inc();
  return ex;
}

}  // namespace

HttpExchange HttpPerform(const HttpRequest& req) {
  if (req.peer.empty()) return performClamped(req);
  const auto started = std::chrono::steady_clock::now();
  HttpExchange ex = performClamped(req);
  auto& m = metrics::Service();
  m.peerRequests.With({req.peer, PeerOutcome(ex)}).Inc();
  m.peerDuration.With({req.peer})
      .Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  return ex;
}

std::pair<std::string, Error> Post(std::string_view address, std::string_view body,
                                   const std::map<std::string, std::string>& headers, bool,
                                   std::chrono::milliseconds timeout, size_t maxAnswerBytes,
                                   std::string_view peer) {
  HttpRequest req;
  req.peer = peer;
  req.url = std::string(address);
  req.body = body;
  req.timeout = timeout;
  req.maxAnswerBytes = maxAnswerBytes;
  std::map<std::string, std::string> canonical;
  for (const auto& [k, v] : headers) canonical[CanonicalHeaderKey(k)] = v;
  req.headers.assign(canonical.begin(), canonical.end());
  HttpExchange ex = HttpPerform(req);
  switch (ex.outcome) {
    case HttpExchange::Outcome::Answered:
      if (ex.status != 200) return {{}, Error(ex.statusLine)};
      return {std::move(ex.body), Error()};
    case HttpExchange::Outcome::BodyFailed:
      if (ex.status != 200) return {{}, Error(ex.statusLine)};
      return {{}, ex.error};
    default:
      return {{}, ex.error};
  }
}

}  // namespace procurat
