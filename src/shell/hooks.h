#pragma once
// Start-up steps that belong to the peer clients, handed to the shell by main.cpp so that
// the shell does not depend on those clients. An empty hook is skipped.
#include <functional>

#include "patron/patron_conf.h"

namespace procurat::shell {

struct StartupHooks {
  // Builds and connects the user-service client from section "patron" (may end the process).
  std::function<void(const patron::PatronConf&)> initPatron;
  // Connects the prop server at the first Start; reports its own failures.
  std::function<void()> connectPropServer;
};

}  // namespace procurat::shell
