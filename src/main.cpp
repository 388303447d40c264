/*
 * Wires the program together: fills the startup hooks with the patron and prop connect functions
 * and two connection checks, then passes the arguments to Execute, whose result becomes the exit
 * code.
 */
#include "patron/fullduplex_tcp_client.h"
#include "patron/init.h"
#include "patron/instance.h"
#include "prop/client.h"
#include "prop/startup.h"
#include "shell/command.h"
#include "shell/hooks.h"

int main(int argc, char** argv) {
  procurat::shell::StartupHooks hooks;
  hooks.initPatron = procurat::patron::InitPatronClient;
  hooks.connectPropServer = procurat::prop::ConnectPropServer;
  hooks.propConnected = [] {
    // Having no current client counts as not connected.
    auto client = procurat::prop::CurrentClient();
    return client && !client->IsClosed();
  };
  hooks.userServiceConnected = [] {
    auto instance = procurat::patron::DefaultInstance();
    return instance && !instance->Transport().Closed();
  };
  return procurat::shell::Execute(argc, argv, hooks);
}
