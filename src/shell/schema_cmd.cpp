/*
 * Compares the extension database's schema with the steps this build carries, to report it,
 * upgrade it or insist on it. Every verdict comes from InspectSchema against the same
 * ExtSchemaSteps. The two commands turn it into an exit status, while the start-up check ends the
 * process through Fatalf.
 */
#include "shell/schema_cmd.h"

#include <fmt/core.h>

#include <iostream>

#include "db/database.h"
#include "db/schema.h"
#include "io/console_log.h"

namespace procurat::shell {

namespace {

// With present 3, latest 5 and recorded 3 this gives "extension schema: version 3 of 5 (recorded
// 3)".
std::string Describe(const db::SchemaStatus& st) {
  std::string s = fmt::format("extension schema: version {} of {}", st.present, st.latest);
  if (!st.versionTable) {
    s += " (no version table";
    s += st.Current() ? ": current, adopted by the next upgrade)" : ")";
  } else {
    s += fmt::format(" (recorded {})", st.recorded);
  }
  return s;
}

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += ", ";
    out += i;
  }
  return out;
}

}  // namespace

int RunSchemaStatus() {
  auto ext = db::Register("mysqlext");
  auto [st, err] = db::InspectSchema(*ext, db::ExtSchemaSteps());
  if (err) {
    std::cerr << "schema: " << err.Text() << "\n";
    return kSchemaFailed;
  }
  std::cout << Describe(st) << "\n";
  if (!st.Current()) {
    std::cout << "missing: " << Joined(st.missing) << "\n"
              << "older than this build needs: run procurat schema upgrade\n";
  }
  std::cout << std::flush;
  return st.Current() ? kSchemaOk : kSchemaOlder;
}

int RunSchemaUpgrade() {
  // A step may rebuild a large table: the statement time-outs of the service do not apply.
  auto [opts, optsErr] = db::PoolOptionsFor("mysqlext");
  opts.readTimeout = opts.writeTimeout = 0;
  std::shared_ptr<db::Database> ext;
  // Open runs only if the options were obtained; either failure lands in optsErr, so one check
  // covers both.
  if (!optsErr) std::tie(ext, optsErr) = db::Database::Open(opts);
  if (optsErr) {
    std::cerr << "schema upgrade: " << optsErr.Text() << "\n";
    return kSchemaFailed;
  }
  // endl flushes each line, so progress shows while a long step still runs.
  Error err = db::UpgradeSchema(*ext, db::ExtSchemaSteps(),
                                [](const std::string& line) { std::cout << line << std::endl; });
  if (err) {
    std::cerr << "schema upgrade: " << err.Text() << "\n";
    return kSchemaFailed;
  }
  // Success is read back from the database, not assumed: a schema still behind after the upgrade
  // gives kSchemaFailed, not kSchemaOlder.
  auto [st, inspectErr] = db::InspectSchema(*ext, db::ExtSchemaSteps());
  if (inspectErr) {
    std::cerr << "schema: " << inspectErr.Text() << "\n";
    return kSchemaFailed;
  }
  std::cout << Describe(st) << std::endl;
  return st.Current() ? kSchemaOk : kSchemaFailed;
}

void RequireCurrentSchema(const std::string& configFlag) {
  auto ext = db::MySQLExt();
  if (!ext) console::Fatalf("extension schema: the database of section mysqlext is not open");
  auto [st, err] = db::InspectSchema(*ext, db::ExtSchemaSteps());
  if (err) console::Fatalf("extension schema: cannot be read: {}", err.Text());
  if (st.Current()) return;
  std::string command = "procurat schema upgrade";
  // With "--config a.conf" the message says "procurat schema upgrade --config a.conf", so the
  // upgrade is pointed at the same configuration.
  if (!configFlag.empty()) command += " " + configFlag;
  console::Fatalf(
      "extension schema is older than this service needs (version {} of {}; missing {}): run "
      "\"{}\"",
      st.present, st.latest, Joined(st.missing), command);
}

}  // namespace procurat::shell
