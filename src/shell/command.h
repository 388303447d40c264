#pragma once
// The command line: the root command with the sub-command "procurat", which locates and
// reads the configuration and runs the service until SIGINT or SIGTERM.
#include "shell/hooks.h"

namespace procurat::shell {

// Parses the command line and runs the chosen command; returns the process's exit status
// (0: usage shown or normal stop; 1: command-line error). Fatal start-up errors end the
// process from where they happen.
int Execute(int argc, char** argv, const StartupHooks& hooks = {});

}  // namespace procurat::shell
