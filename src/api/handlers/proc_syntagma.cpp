#include "api/handlers/handlers.h"
#include "web/context.h"

namespace procurat::api {

// Not built yet: answers the empty success envelope.
void ProcSyntagma(web::Context& c) { c.JSON(200, R"({"status":0,"msg":"done"})"); }

}  // namespace procurat::api
