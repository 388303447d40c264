#pragma once
// Versions of the extension schema. The numbered files of sql/ext are compiled in; each is a
// step of idempotent statements. What the service needs is what the steps create (tables and
// their columns), so a database made from the files without the version table is current,
// and one that lacks a column is older whatever its version table says.
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace procurat::db {

class Database;

// One file of sql/ext as compiled in: its name ("0002-migration-claims.sql") and text.
struct SchemaFile {
  std::string_view name;
  std::string_view text;
};
const std::vector<SchemaFile>& SchemaFiles();

struct SchemaStep {
  int version = 0;   // from the name's leading digits
  std::string name;  // the name without number and extension: "migration-claims"
  std::vector<std::string> statements;
  std::vector<std::string> provides;  // "table.column" for every column the step creates
};

// The steps of `files` in the order of their numbers; an error names a file whose name has
// no number or repeats one.
std::pair<std::vector<SchemaStep>, Error> ParseSchemaSteps(const std::vector<SchemaFile>& files);
// The compiled-in steps (parsed once).
const std::vector<SchemaStep>& ExtSchemaSteps();

inline constexpr std::string_view kSchemaVersionTable = "procurat_schema_version";

struct SchemaStatus {
  int latest = 0;    // the last step this build knows
  int present = 0;   // the last step whose columns, and those of every step before, exist
  int recorded = 0;  // the highest step in the version table; 0 when none
  bool versionTable = false;
  std::vector<std::string> missing;  // "table.column" the service needs and the database lacks
  bool Current() const { return missing.empty(); }
};

// Reads what the database (of `db`'s connection) has against `steps`.
std::pair<SchemaStatus, Error> InspectSchema(Database& db, const std::vector<SchemaStep>& steps);

// Applies every step whose columns are not all there, in order, and records each step in the
// version table (a step found complete is recorded without running anything: a database
// made from the files is adopted). Safe to repeat and to run from two hosts at once: every
// statement is idempotent and the version rows have a primary key. `progress` gets one line
// per step.
Error UpgradeSchema(Database& db, const std::vector<SchemaStep>& steps,
                    const std::function<void(const std::string&)>& progress);

}  // namespace procurat::db
