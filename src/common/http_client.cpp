/*
 * Performs blocking HTTP calls through libcurl and reports them as HttpExchange values. Post
 * builds a request with normalised header names and turns the outcome into a body or an Error.
 * HttpPerform runs performHere on the caller's thread or, inside a coroutine, on a small pool
 * while the coroutine waits. performHere validates the request, sets up the thread's kept handle,
 * and lets onHeader and onBody fill the exchange through a Receiver; afterwards it classifies the
 * result as answered, failed in the body or not answered.
 */
#include "common/http_client.h"

#include <curl/curl.h>
#include <fmt/core.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <mutex>

#include "common/coro.h"

namespace procurat {
namespace {

namespace asio = boost::asio;

// Outbound calls a process runs at once from request coroutines; more wait their turn.
constexpr int kTransferThreads = 8;

// curl_global_init must finish before the other libcurl calls here, and several threads may arrive
// together, hence the once flag.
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

// Method and header names must be HTTP tokens; a space, colon or line break in one would change
// the structure of the request.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isTokenChar(c)) return false;
  return true;
}

// Fallback for status lines without a phrase; an empty result makes performHere use the number
// alone.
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

// Links libcurl's callbacks to the exchange being filled. headersDone refers to the latest answer,
// since a new status line clears it.
struct Receiver {
  HttpExchange* ex;
  size_t max;
  bool headersDone = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Receiver*>(user);
  // Comparing with the room left avoids overflow in a sum: with max 100 and 90 bytes stored, a
  // chunk of 10 fits and one of 11 does not. The bytes counted are those after decompression.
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
    // Trailing spaces go too: an HTTP/2 line "HTTP/2 200 " leaves "200", and performHere
    // recognises a missing phrase by the absence of a space.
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
  // A name that is no token comes back unchanged, and performHere refuses it later; "content-TYPE"
  // becomes "Content-Type".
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

HttpExchange performHere(const HttpRequest& req) {
  globalInit();
  if (!isToken(req.method)) return badRequest(fmt::format("invalid method \"{}\"", req.method));
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return badRequest("out of memory");
  if (CURLUcode uc = curl_url_set(url.get(), CURLUPART_URL, req.url.c_str(), 0); uc != CURLUE_OK)
    return badRequest(fmt::format("parse \"{}\": {}", req.url, curl_url_strerror(uc)));
  // One handle per thread, kept: its connection cache keeps connections to a host open
  // between calls (keep-alive), so a call opens no new TCP connection and resolves nothing.
  thread_local std::unique_ptr<CURL, CurlDeleter> kept;
  if (!kept) kept.reset(curl_easy_init());
  if (!kept) return badRequest("curl_easy_init failed");
  CURL* c = kept.get();
  // Options of the previous call go; the connection and DNS caches stay.
  curl_easy_reset(c);

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto addHeader = [&](const std::string& line) {
    curl_slist* l = curl_slist_append(headers.get(), line.c_str());
    // Appending to a non-empty list returns the same head, so l is then the pointer already owned;
    // reset without release would free the list still in use.
    if (l) {
      (void)headers.release();
      headers.reset(l);
    }
  };
  // libcurl adds these on its own unless told otherwise.
  addHeader("Expect:");
  bool hasContentType = false;
  for (const auto& [name, value] : req.headers) {
    // A line break in a value would start another header line.
    if (!isToken(name) || value.find_first_of("\r\n") != std::string::npos)
      return badRequest(fmt::format("invalid header \"{}\"", name));
    if (curl_strequal(name.c_str(), "Content-Type")) hasContentType = true;
    // libcurl reads "Name:" as an instruction to drop the header and "Name;" as one to send it
    // empty.
    addHeader(value.empty() ? name + ";" : name + ": " + value);
  }
  // Without this, libcurl would label a posted body as form data by default.
  if (!hasContentType) addHeader("Content-Type:");

  HttpExchange ex;
  Receiver rx{&ex, req.maxAnswerBytes};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_CURLU, url.get());
  // libcurl must not use signals for its timeouts here, as transfers run on several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Empty means offer every encoding this libcurl can decode, and decode it before onBody sees the
  // data.
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  // An announced length above the cap fails before the body is read.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.maxAnswerBytes));
  // CURLOPT_POST lets libcurl switch to GET after a 301, 302 or 303, while a custom method is
  // repeated on redirects.
  if (req.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  // The explicit size allows zero bytes in the body. libcurl does not copy the data, so req.body
  // must stay in place until the transfer ends.
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &rx);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &rx);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(c);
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
    return ex;
  }
  std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  // Two routes lead here: onBody refused a chunk, or the announced length was over the cap.
  if (ex.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
    ex.tooLarge = true;
    ex.outcome = HttpExchange::Outcome::NoAnswer;
    ex.body.clear();
    ex.error = Error(fmt::format("{} \"{}\": answer larger than {} bytes", req.method, req.url,
                                 req.maxAnswerBytes));
    return ex;
  }
  ex.error = Error(fmt::format("{} \"{}\": {}", req.method, req.url, why));
  // A failure with a 3xx status means the final answer never came, as when the redirect's target
  // refuses the connection; the redirect's own headers must not count as an answer.
  bool redirecting = ex.status >= 300 && ex.status < 400;
  ex.outcome = rx.headersDone && !redirecting ? HttpExchange::Outcome::BodyFailed
                                              : HttpExchange::Outcome::NoAnswer;
  if (ex.outcome == HttpExchange::Outcome::NoAnswer) ex.body.clear();
  return ex;
}

// libcurl's easy transfers block. Inside a request coroutine they run on these threads, each
// with its kept handle and connections, while the coroutine waits without holding its own.
asio::thread_pool& transferThreads() {
  // Never deleted, so process exit does not wait to join threads that are still transferring.
  static auto* pool = new asio::thread_pool(kTransferThreads);
  return *pool;
}

}  // namespace

HttpExchange HttpPerform(const HttpRequest& req) {
  if (!co::InCoroutine()) return performHere(req);
  struct Job {
    const HttpRequest* req;
    HttpExchange ex;
    co::Event done;
  };
  // Shared ownership keeps the event alive until the pool thread has returned from Set, even if
  // the waiter has already resumed and returned.
  auto job = std::make_shared<Job>();
  job->req = &req;  // the caller waits below until the transfer is over
  asio::post(transferThreads(), [job] {
    job->ex = performHere(*job->req);
    job->done.Set();
  });
  job->done.Wait();
  return std::move(job->ex);
}

std::pair<std::string, Error> Post(std::string_view address, std::string_view body,
                                   const std::map<std::string, std::string>& headers, bool,
                                   std::chrono::milliseconds timeout, size_t maxAnswerBytes) {
  HttpRequest req;
  req.url = std::string(address);
  req.body = body;
  req.timeout = timeout;
  req.maxAnswerBytes = maxAnswerBytes;
  std::map<std::string, std::string> canonical;
  // Names differing only in case collapse to one header; of X-Id and x-id the latter sorts later,
  // so its value wins.
  for (const auto& [k, v] : headers) canonical[CanonicalHeaderKey(k)] = v;
  req.headers.assign(canonical.begin(), canonical.end());
  HttpExchange ex = HttpPerform(req);
  switch (ex.outcome) {
    case HttpExchange::Outcome::Answered:
      // Only 200 counts as success, so a 201 comes back as the error "201 Created".
      if (ex.status != 200) return {{}, Error(ex.statusLine)};
      return {std::move(ex.body), Error()};
    case HttpExchange::Outcome::BodyFailed:
      // A status other than 200 tells the caller more than the broken read does.
      if (ex.status != 200) return {{}, Error(ex.statusLine)};
      return {{}, ex.error};
    default:
      return {{}, ex.error};
  }
}

}  // namespace procurat
