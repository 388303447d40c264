#include "api/serve.h"

#include "api/envelopes.h"
#include "log/service_log.h"
#include "obs/service_metrics.h"
#include "web/context.h"

namespace procurat::api::detail {

void LogHandlerFailure(const web::Context& c, std::string_view what) {
  SLOG_ERRORF("handler {} failed: {}", c.Path(), what);
}

namespace {

// The route's name: the segment after the group ("/new_procuration/qvopenprop/1/2/3/4" gives
// "qvopenprop"). Serve runs only for a matched route, so the names are the route table's.
std::string_view RouteName(std::string_view path) {
  size_t start = path.find('/', 1);
  if (start == std::string_view::npos) return "unknown";
  size_t end = path.find('/', start + 1);
  std::string_view name = path.substr(
      start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1);
  return name.empty() ? std::string_view("unknown") : name;
}

std::string_view StatusLabel(int64_t status) {
  switch (status) {
    case kStatusOk:
      return "0";
    case kStatusDbFailed:
      return "100";
    case kStatusBadUser:
      return "119";
    case kStatusBadInput:
      return "120";
    default:
      return "other";
  }
}

}  // namespace

void WriteEnvelope(web::Context& c, std::string body, int64_t status) {
  metrics::Service().answers.With({RouteName(c.Path()), StatusLabel(status)}).Inc();
  c.JSON(200, std::move(body));
}

}  // namespace procurat::api::detail
