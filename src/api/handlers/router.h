#pragma once
// The route table of the service.
#include <memory>
#include <string_view>

#include "web/context.h"

namespace procurat::api {

// Builds the router in the run mode of "runmode" (a value other than "", "debug",
// "release" or "test" ends the process). The routes exist only when firstArg, the first
// command-line argument, is the sub-command "procurat".
std::shared_ptr<web::Router> New(std::string_view firstArg);

}  // namespace procurat::api
