#include "shell/command.h"

#include <fmt/core.h>
#include <pwd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/handlers/router.h"
#include "config/settings.h"
#include "db/database.h"
#include "db/probe.h"
#include "io/console_log.h"
#include "log/service_log.h"
#include "obs/service_metrics.h"
#include "shell/admin.h"
#include "shell/claims.h"
#include "shell/config_check.h"
#include "shell/output.h"
#include "shell/patron_config.h"
#include "shell/program.h"
#include "shell/schema_cmd.h"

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
// in the home directory; with neither the environment alone configures the service.
// Environment variables override the file from here on. A file named with --config that
// cannot be read, or a file in the home directory that exists and cannot be read, is an error
// naming it. `announce` names the file on standard output (not for commands whose output is
// read by scripts).
Error initConfig(const std::string& cfgFile, bool announce = true) {
  auto& settings = config::Global();
  std::string path = cfgFile;
  std::error_code ec;
  if (path.empty()) {
    auto home = HomeDir();
    if (!home) {
      PrintLine("cannot find the home directory: $HOME is unset and the account has none");
      std::exit(1);
    }
    path = *home + "/procurat.yaml";
    if (!std::filesystem::exists(path, ec) &&
        std::filesystem::exists(*home + "/procurat.yml", ec)) {
      path = *home + "/procurat.yml";
    }
  }
  settings.SetAutomaticEnv(true);
  // Read even when missing: the watch then picks the file up once it is created.
  bool there = std::filesystem::exists(path, ec);
  if (Error e = settings.ReadFile(path)) {
    if (!cfgFile.empty() || there) return Error(fmt::format("config file {}: {}", path, e.Text()));
    return Error();
  }
  if (announce) PrintLine("Using config file: " + settings.ConfigFileUsed());
  return Error();
}

// Writes each problem of the configuration (only the errors unless `warnings`); the number of
// errors among them.
size_t reportProblems(const std::function<void(const std::string&)>& write, bool warnings = true) {
  auto problems = CheckConfiguration(config::Global());
  for (const auto& p : problems) {
    if (p.error || warnings) write(FormatProblem(p));
  }
  return ErrorCount(problems);
}

// "procurat check-config": every problem on standard output; status 1 with errors.
int checkConfig(const std::string& cfgFile) {
  if (Error e = initConfig(cfgFile, false)) {
    std::cout << "error: " << e.Text() << "\n";
    std::cout << "1 error\n" << std::flush;
    return 1;
  }
  auto problems = CheckConfiguration(config::Global());
  for (const auto& p : problems) std::cout << FormatProblem(p) << "\n";
  size_t errors = ErrorCount(problems), warnings = problems.size() - errors;
  std::string used = config::Global().ConfigFileUsed();
  bool read = std::filesystem::exists(used);
  std::cout << fmt::format("{}: {} error{}, {} warning{}\n",
                           read ? used : "no file, environment only", errors,
                           errors == 1 ? "" : "s", warnings, warnings == 1 ? "" : "s")
            << std::flush;
  return errors == 0 ? 0 : 1;
}

// The service: user-service client, router, then the shell until a termination signal.
int procuratRun(std::string_view firstArg, const StartupHooks& hooks, const std::string& cfgFile) {
  // A value that cannot be read must not quietly switch something off: stop before anything
  // starts.
  if (size_t errors =
          reportProblems([](const std::string& line) { console::Printf("{}", line); })) {
    console::Fatalf("configuration: {} error{}, not started", errors, errors == 1 ? "" : "s");
  }
  metrics::Service();  // registers every metric and notes the start time
  auto [patronConf, err] = DecodePatron(config::Global());
  if (err) console::Fatalf("{}", err.Text());
  if (hooks.initPatron) hooks.initPatron(patronConf);
  console::Printf("patron initialized");

  Program program;
  // At start a pool that cannot be opened is fatal. The schema is checked once, before the
  // listener starts; a reload does not stop on it.
  auto schemaChecked = std::make_shared<std::once_flag>();
  program.FsNotify = [schemaChecked, cfgFile] {
    db::OpenAll();
    std::call_once(*schemaChecked,
                   [&] { RequireCurrentSchema(cfgFile.empty() ? "" : "--config " + cfgFile); });
  };
  program.ReopenPools = [] { return db::ReopenAll(); };
  program.Engine = api::New(firstArg);
  program.StartPropSrv = true;
  program.ConnectPropSrv = hooks.connectPropServer;
  // Each background check keeps a connection of its own, outside the request pool.
  program.Admin.database = [probe = std::make_shared<db::Probe>(kCheckDeadline)] {
    return ExtensionDatabaseAnswers(*probe);
  };
  program.Admin.refreshClaims = [probe = std::make_shared<db::Probe>(kClaimsDeadline)] {
    RefreshClaimsGauge(*probe);
  };
  program.Admin.prop = hooks.propConnected;
  // A closed client connection is reopened by the next call, so the address answering is enough.
  program.Admin.userService = [open = hooks.userServiceConnected, conf = patronConf] {
    return (open && open()) || TcpReachable(conf.IP, conf.Port, kCheckDeadline);
  };
  if (Error e = Run(program, {SIGINT, SIGTERM})) console::Fatalf("{}", e.Text());
  // Every line of the requests that were answered or cut off reaches the file.
  slog::Flush();
  if (program.HandlersCutOff()) {
    // Handlers still blocked on a peer would hold the normal teardown until they return.
    std::fflush(nullptr);
    std::cout.flush();
    std::_Exit(0);
  }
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

  ClaimsRequest claimsReq;
  CLI::App* claims = app.add_subcommand(
      "claims",
      "Prop-migration claims: list them, and resolve a grant whose outcome is unknown after "
      "checking the prop server's records");
  claims->add_option("--config", cfgFile, kConfigHelp);
  claims->require_subcommand(1);
  claims->footer(
      "Exit status: 0 done; 1 failure (database, no such claim, claim not of unknown outcome); "
      "2 usage.");
  CLI::App* list = claims->add_subcommand("list", "List the claims, oldest change first");
  list->add_option("--state", claimsReq.state,
                   "only this state; unknown also lists grant_sent claims whose lease is over")
      ->check(
          CLI::IsMember({"in_progress", "grant_sent", "granted", "refused", "unknown", "done"}));
  CLI::App* resolve = claims->add_subcommand(
      "resolve",
      "Record what the prop server's records say about a grant of unknown outcome: granted "
      "closes the claim for good, refused lets the player's next request grant");
  // The configuration may be named after the action, too.
  list->add_option("--config", cfgFile, kConfigHelp);
  resolve->add_option("--config", cfgFile, kConfigHelp);
  resolve->add_option("CHANNEL", claimsReq.channel, "channel name")->required();
  resolve->add_option("PARTNER_ID", claimsReq.partnerId, "partner user id")->required();
  resolve->add_option("VERDICT", claimsReq.verdict, "granted or refused")
      ->required()
      ->check(CLI::IsMember({"granted", "refused"}));
  resolve
      ->add_option("--note", claimsReq.note,
                   "why: what the prop server's records show (kept in the claim with the "
                   "operating-system user and the time)")
      ->required()
      ->check([](const std::string& note) {
        return note.find_first_not_of(" \t\r\n") == std::string::npos ? "a note is required" : "";
      });

  CLI::App* check = app.add_subcommand(
      "check-config",
      "Check the configuration as the service would read it (file and environment): every "
      "problem is printed");
  check->add_option("--config", cfgFile, kConfigHelp);
  check->footer("Exit status: 0 no errors (warnings may be printed); 1 errors.");

  CLI::App* schema = app.add_subcommand(
      "schema", "Version of the extension database's schema, and its upgrade to this build's");
  schema->add_option("--config", cfgFile, kConfigHelp);
  schema->require_subcommand(1);
  schema->footer(
      "Exit status: 0 current (status) or upgraded (upgrade); 1 failure; 2 usage; 3 older than "
      "this build needs (status).");
  CLI::App* schemaStatus =
      schema->add_subcommand("status", "Print the version of the schema and what it lacks");
  CLI::App* schemaUpgrade = schema->add_subcommand(
      "upgrade",
      "Apply the missing steps in order and record them (idempotent; safe on a Galera cluster)");
  schemaStatus->add_option("--config", cfgFile, kConfigHelp);
  schemaUpgrade->add_option("--config", cfgFile, kConfigHelp);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);  // the error and a pointer to --help on standard error
    std::cerr.flush();
    if (claims->parsed()) return kClaimsUsage;
    if (schema->parsed()) return kSchemaUsage;
    PrintLine(e.what());
    return 1;
  }
  if (check->parsed()) return checkConfig(cfgFile);
  if (claims->parsed()) {
    Error e = initConfig(cfgFile, false);
    if (e) std::cerr << "claims: " << e.Text() << "\n";
    size_t errors =
        e ? 1
          : reportProblems([](const std::string& line) { std::cerr << "claims: " << line << "\n"; },
                           false);
    if (errors > 0) return kClaimsFailed;
    claimsReq.action =
        resolve->parsed() ? ClaimsRequest::Action::Resolve : ClaimsRequest::Action::List;
    return RunClaims(claimsReq);
  }
  if (schema->parsed()) {
    // Without its configuration it would look at the database the environment names.
    if (Error e = initConfig(cfgFile, false)) {
      std::cerr << "schema: " << e.Text() << "\n";
      return kSchemaFailed;
    }
    return schemaUpgrade->parsed() ? RunSchemaUpgrade() : RunSchemaStatus();
  }
  if (!sub->parsed()) {
    std::cout << app.help() << std::flush;
    return 0;
  }
  if (Error e = initConfig(cfgFile)) console::Fatalf("{}", e.Text());
  return procuratRun(argc > 1 ? argv[1] : "", hooks, cfgFile);
}

}  // namespace procurat::shell
