#include "shell/command.h"

#include <pwd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "api/router.h"
#include "common/console_log.h"
#include "common/service_metrics.h"
#include "config/settings.h"
#include "db/database.h"
#include "log/service_log.h"
#include "shell/output.h"
#include "shell/patron_config.h"
#include "shell/program.h"

namespace procurat::shell {

namespace {

constexpr const char* kConfigHelp = "config file (default is $HOME/procurat.yaml)";

// $HOME, else the account's home directory.
std::optional<std::string> HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

// Locates and reads the configuration: the --config file, else "procurat.yaml" (or ".yml")
// in the home directory. Environment variables override the file from here on. A file that
// cannot be read is not an error: every key then reads as unset.
void initConfig(const std::string& cfgFile) {
  auto& settings = config::Global();
  std::string path = cfgFile;
  if (path.empty()) {
    auto home = HomeDir();
    if (!home) {
      PrintLine("cannot find the home directory: $HOME is unset and the account has none");
      std::exit(1);
    }
    path = *home + "/procurat.yaml";
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) &&
        std::filesystem::exists(*home + "/procurat.yml", ec)) {
      path = *home + "/procurat.yml";
    }
  }
  settings.SetAutomaticEnv(true);
  if (!settings.ReadFile(path)) PrintLine("Using config file: " + settings.ConfigFileUsed());
}

// The service: user-service client, router, then the shell until a termination signal.
int procuratRun(std::string_view firstArg, const StartupHooks& hooks) {
  metrics::Service();  // registers every metric and notes the start time
  auto [patronConf, err] = DecodePatron(config::Global());
  if (err) console::Fatalf("{}", err.Text());
  if (hooks.initPatron) hooks.initPatron(patronConf);
  console::Printf("patron initialized");

  Program program;
  program.FsNotify = [] { db::OpenAll(); };
  program.Engine = api::New(firstArg);
  program.StartPropSrv = true;
  program.ConnectPropSrv = hooks.connectPropServer;
  program.Admin.database = ExtensionDatabaseAnswers;
  program.Admin.prop = hooks.propConnected;
  // A closed client connection is reopened by the next call, so the address answering is enough.
  program.Admin.userService = [open = hooks.userServiceConnected, conf = patronConf] {
    return (open && open()) || TcpReachable(conf.IP, conf.Port, std::chrono::seconds(1));
  };
  if (Error e = Run(program, {SIGINT, SIGTERM})) console::Fatalf("{}", e.Text());
  slog::Flush();
  return 0;
}

}  // namespace

int Execute(int argc, char** argv, const StartupHooks& hooks) {
  CLI::App app{
      "procurat moves players of partner game platforms to this platform: props, clubs and "
      "club members, over HTTP.",
      "procurat"};
  std::string cfgFile;
  bool toggle = false;
  std::vector<std::string> ignored;
  // "--config" is valid on every command, "--toggle" on the root only: the root does not
  // pass unknown options of the sub-command up to itself, and the sub-command declares
  // "--config" as well.
  app.add_option("--config", cfgFile, kConfigHelp);
  app.add_flag("-t,--toggle", toggle, "Help message for toggle");
  CLI::App* sub = app.add_subcommand("procurat", "A brief description of your command");
  sub->add_option("--config", cfgFile, kConfigHelp);
  sub->add_option("args", ignored, "further arguments, accepted and ignored");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);  // the error and a pointer to --help on standard error
    std::cerr.flush();
    PrintLine(e.what());
    return 1;
  }
  if (!sub->parsed()) {
    std::cout << app.help() << std::flush;
    return 0;
  }
  initConfig(cfgFile);
  return procuratRun(argc > 1 ? argv[1] : "", hooks);
}

}  // namespace procurat::shell
