#include "api/serve.h"

#include "log/service_log.h"
#include "web/context.h"

namespace procurat::api::detail {

void LogHandlerFailure(const web::Context& c, std::string_view what) {
  SLOG_ERRORF("handler {} failed: {}", c.Path(), what);
}

void WriteEnvelope(web::Context& c, std::string body) { c.JSON(200, std::move(body)); }

}  // namespace procurat::api::detail
