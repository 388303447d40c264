#pragma once
// Start-up steps that belong to the peer clients, handed to the shell by main.cpp so that
// the shell does not depend on those clients. An empty hook is skipped.
#include <functional>

#include "patron/patron_conf.h"

namespace boost::asio {
class io_context;
}

namespace procurat::shell {

struct StartupHooks {
  // Builds and connects the user-service client from section "patron" (may end the process).
  std::function<void(const patron::PatronConf&)> initPatron;
  // Connects the prop server at the first Start, on the shell's I/O context; reports its
  // own failures.
  std::function<void(boost::asio::io_context&)> connectPropServer;
  // For the readiness answer: the prop client holds a connection; the user-service client's
  // connection is open (when it is not, the service's address is tried instead).
  std::function<bool()> propConnected;
  std::function<bool()> userServiceConnected;
};

}  // namespace procurat::shell
