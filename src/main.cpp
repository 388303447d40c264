#include "patron/init.h"
#include "prop/startup.h"
#include "shell/command.h"
#include "shell/hooks.h"

int main(int argc, char** argv) {
  procurat::shell::StartupHooks hooks;
  hooks.initPatron = procurat::patron::InitPatronClient;
  hooks.connectPropServer = procurat::prop::ConnectPropServer;
  return procurat::shell::Execute(argc, argv, hooks);
}
