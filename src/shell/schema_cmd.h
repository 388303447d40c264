#pragma once
// "procurat schema": the version of the extension schema, and its upgrade.
#include <string>

namespace procurat::shell {

// Exit statuses of the command.
inline constexpr int kSchemaOk = 0;      // status: current; upgrade: done
inline constexpr int kSchemaFailed = 1;  // database error
inline constexpr int kSchemaUsage = 2;
inline constexpr int kSchemaOlder = 3;  // status: older than this build needs

// Runs against the extension database of the configuration already read (opened as at
// start-up: a database that cannot be reached ends the process with status 1).
int RunSchemaStatus();
int RunSchemaUpgrade();

// At start-up, with the pools open: ends the process (status 1) when the extension database
// lacks a table or column the service needs, naming the command that upgrades it.
// `configFlag` is how the configuration was named ("--config FILE" or empty).
void RequireCurrentSchema(const std::string& configFlag);

}  // namespace procurat::shell
