#include "db/schema.h"

#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <regex>

#include "db/database.h"

namespace procurat::db {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Unquote(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '`'), s.end());
  return s;
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = std::min(text.find('\n', pos), text.size());
    out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// Statements of a file: whole-line "--" comments dropped, split at ";" ending a line, or at
// the delimiter a "DELIMITER x" line set (as the mariadb client reads a routine's body).
std::vector<std::string> SplitStatements(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  std::string delimiter = ";";
  for (std::string_view line : Lines(text)) {
    size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos || line.substr(first).starts_with("--")) continue;
    size_t last = line.find_last_not_of(" \t\r");
    std::string_view trimmed = line.substr(first, last + 1 - first);
    if (Lower(trimmed.substr(0, 10)) == "delimiter ") {
      delimiter = std::string(trimmed.substr(10));
      continue;
    }
    current.append(line.substr(0, last + 1));
    if (trimmed.ends_with(delimiter)) {
      current.resize(current.size() - delimiter.size());
      out.push_back(std::move(current));
      current.clear();
    } else {
      current += '\n';
    }
  }
  if (current.find_first_not_of(" \t\r\n") != std::string::npos) out.push_back(current);
  return out;
}

// The columns a statement creates: those of CREATE TABLE and of ADD COLUMN IF NOT EXISTS;
// the keys of ADD [UNIQUE] KEY IF NOT EXISTS, as "table.key:name"; a procedure, as
// "procedure.name".
void Provides(const std::string& stmt, std::vector<std::string>& out) {
  static const std::regex create(R"(^\s*CREATE\s+TABLE\s+IF\s+NOT\s+EXISTS\s+`?(\w+)`?\s*\()",
                                 std::regex::icase);
  static const std::regex alter(R"(^\s*ALTER\s+TABLE\s+`?(\w+)`?)", std::regex::icase);
  static const std::regex addColumn(R"(ADD\s+COLUMN\s+IF\s+NOT\s+EXISTS\s+`?(\w+)`?)",
                                    std::regex::icase);
  static const std::regex addKey(
      R"(ADD\s+(?:UNIQUE\s+)?(?:KEY|INDEX)\s+IF\s+NOT\s+EXISTS\s+`?(\w+)`?)", std::regex::icase);
  std::smatch m;
  if (std::regex_search(stmt, m, create)) {
    const std::string table = Lower(m[1].str());
    // One column or key per line up to the closing parenthesis of the definition.
    const size_t body = static_cast<size_t>(m.position(0) + m.length(0));
    for (std::string_view line : Lines(std::string_view(stmt).substr(body))) {
      size_t first = line.find_first_not_of(" \t");
      if (first == std::string_view::npos) continue;
      if (line[first] == ')') break;
      std::string word =
          Unquote(std::string(line.substr(first, line.find_first_of(" \t", first) - first)));
      const std::string w = Lower(word);
      if (w == "key" || w == "primary" || w == "unique" || w == "index" || w == "constraint" ||
          w == "foreign" || w == "fulltext" || w == "check") {
        continue;
      }
      out.push_back(table + "." + Lower(word));
    }
    return;
  }
  static const std::regex routine(
      R"(^\s*CREATE\s+(?:OR\s+REPLACE\s+)?PROCEDURE\s+(?:IF\s+NOT\s+EXISTS\s+)?`?(\w+)`?)",
      std::regex::icase);
  if (std::regex_search(stmt, m, routine)) {
    out.push_back("procedure." + Lower(m[1].str()));
    return;
  }
  if (std::regex_search(stmt, m, alter)) {
    const std::string table = Lower(m[1].str());
    for (std::sregex_iterator it(stmt.begin(), stmt.end(), addColumn), endIt; it != endIt; ++it) {
      out.push_back(table + "." + Lower((*it)[1].str()));
    }
    for (std::sregex_iterator it(stmt.begin(), stmt.end(), addKey), endIt; it != endIt; ++it) {
      out.push_back(table + ".key:" + Lower((*it)[1].str()));
    }
  }
}

constexpr std::string_view kColumnsSql =
    "SELECT LOWER(TABLE_NAME), LOWER(COLUMN_NAME) FROM information_schema.COLUMNS WHERE "
    "TABLE_SCHEMA = DATABASE() UNION SELECT LOWER(TABLE_NAME), CONCAT('key:', "
    "LOWER(INDEX_NAME)) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() "
    "UNION SELECT 'procedure', LOWER(ROUTINE_NAME) FROM information_schema.ROUTINES WHERE "
    "ROUTINE_SCHEMA = DATABASE() AND ROUTINE_TYPE = 'PROCEDURE'";

std::set<std::string> ColumnSet(const Rows& rows) {
  std::set<std::string> have;
  for (const auto& r : rows.rows) {
    if (r.size() == 2 && r[0] && r[1]) have.insert(*r[0] + "." + *r[1]);
  }
  return have;
}

std::pair<std::set<std::string>, Error> Columns(Database& db) {
  Rows rows;
  Error e = db.Query(kColumnsSql, rows);
  return {ColumnSet(rows), e};
}

bool Complete(const SchemaStep& step, const std::set<std::string>& have) {
  return std::all_of(step.provides.begin(), step.provides.end(),
                     [&](const std::string& c) { return have.count(c) > 0; });
}

}  // namespace

std::pair<std::vector<SchemaStep>, Error> ParseSchemaSteps(const std::vector<SchemaFile>& files) {
  std::vector<SchemaStep> steps;
  for (const auto& f : files) {
    SchemaStep s;
    size_t digits = 0;
    while (digits < f.name.size() && std::isdigit(static_cast<unsigned char>(f.name[digits]))) {
      s.version = s.version * 10 + (f.name[digits] - '0');
      ++digits;
    }
    if (digits == 0 || s.version == 0) {
      return {{},
              Error(fmt::format("schema step {}: the name must start with its number", f.name))};
    }
    std::string_view rest = f.name.substr(digits);
    if (rest.starts_with('-') || rest.starts_with('_')) rest.remove_prefix(1);
    if (rest.ends_with(".sql")) rest.remove_suffix(4);
    s.name = std::string(rest);
    s.statements = SplitStatements(f.text);
    for (const auto& stmt : s.statements) Provides(stmt, s.provides);
    steps.push_back(std::move(s));
  }
  std::sort(steps.begin(), steps.end(),
            [](const SchemaStep& a, const SchemaStep& b) { return a.version < b.version; });
  for (size_t i = 1; i < steps.size(); ++i) {
    if (steps[i].version == steps[i - 1].version) {
      return {{},
              Error(fmt::format("schema steps {} and {} have the same number {}", steps[i - 1].name,
                                steps[i].name, steps[i].version))};
    }
  }
  return {steps, Error()};
}

const std::vector<SchemaStep>& ExtSchemaSteps() {
  static const std::vector<SchemaStep> steps = [] {
    auto [parsed, err] = ParseSchemaSteps(SchemaFiles());
    // The files are the build's own; a test holds them to the rules.
    return err ? std::vector<SchemaStep>{} : parsed;
  }();
  return steps;
}

std::pair<SchemaStatus, Error> InspectSchema(Database& db, const std::vector<SchemaStep>& steps) {
  SchemaStatus st;
  if (!steps.empty()) st.latest = steps.back().version;
  auto [have, err] = Columns(db);
  if (err) return {st, err};
  bool contiguous = true;
  for (const auto& step : steps) {
    for (const auto& c : step.provides) {
      if (have.count(c) == 0) st.missing.push_back(c);
    }
    contiguous = contiguous && Complete(step, have);
    if (contiguous) st.present = step.version;
  }
  Rows rows;
  err =
      db.Query(fmt::format("SELECT COALESCE(MAX(version), 0) FROM {}", kSchemaVersionTable), rows);
  if (err && ErrorNumber(err) == 1146) return {st, Error()};  // no version table (yet)
  if (err) return {st, err};
  st.versionTable = true;
  if (!rows.rows.empty() && !rows.rows[0].empty() && rows.rows[0][0]) {
    st.recorded = std::atoi(rows.rows[0][0]->c_str());
  }
  return {st, Error()};
}

namespace {

// Seconds a step's DDL waits for the tables it changes. A DDL queued behind a long
// transaction holds every statement that comes after it on the same table: better to give
// up and be run again when the tables are quiet.
constexpr int kLockWaitSeconds = 5;

// One upgrade at a time, across hosts and cluster nodes: a row with a primary key and a
// lease (a lock function would hold on one Galera node only). The lease is renewed before
// every step; an upgrader that died leaves it to run out.
constexpr std::string_view kLockTable = "procurat_schema_lock";
constexpr int kLockLeaseSeconds = 600;

class UpgradeLock {
 public:
  explicit UpgradeLock(Database::Session& s) : s_(s) {}
  // Only on a way out that already failed: the upgrade's own error is what the operator
  // needs, and a lock left behind ends with its lease.
  ~UpgradeLock() {
    if (held_)
      (void)s_.ExecParams(fmt::format("DELETE FROM {} WHERE id = 1 AND owner = ?", kLockTable),
                          {owner_});
  }

  Error Take() {
    if (Error e = s_.ExecParams(
            fmt::format("CREATE TABLE IF NOT EXISTS {} (id TINYINT NOT NULL PRIMARY KEY, owner "
                        "VARCHAR(191) NOT NULL, lease_until DATETIME(3) NOT NULL) ENGINE=InnoDB "
                        "DEFAULT CHARSET=utf8mb4",
                        kLockTable),
            {})) {
      return e;
    }
    char host[256] = "";
    ::gethostname(host, sizeof host - 1);
    owner_ = fmt::format("{}/{}", host, ::getpid());
    if (Error e = s_.ExecParams(
            fmt::format("DELETE FROM {} WHERE id = 1 AND lease_until < NOW(3)", kLockTable), {})) {
      return e;
    }
    Error e = s_.ExecParams(
        fmt::format("INSERT INTO {} (id, owner, lease_until) VALUES (1, ?, NOW(3) + INTERVAL {} "
                    "SECOND)",
                    kLockTable, kLockLeaseSeconds),
        {owner_});
    if (!e) {
      held_ = true;
      return e;
    }
    if (!DuplicateKey(e) && ErrorNumber(e) != 1213) return e;
    Rows rows;
    (void)s_.QueryParams(fmt::format("SELECT owner, lease_until FROM {} WHERE id = 1", kLockTable),
                         {}, rows);
    std::string who = "another upgrade", until = "?";
    if (!rows.rows.empty() && rows.rows[0].size() == 2 && rows.rows[0][0] && rows.rows[0][1]) {
      who = *rows.rows[0][0];
      until = *rows.rows[0][1];
    }
    return Error(
        fmt::format("another schema upgrade is running ({}, lease until {}); run again "
                    "when it has ended",
                    who, until));
  }

  Error Release() {
    held_ = false;
    return s_.ExecParams(fmt::format("DELETE FROM {} WHERE id = 1 AND owner = ?", kLockTable),
                         {owner_});
  }

  Error Renew() {
    ExecResult r;
    if (Error e = s_.ExecParams(
            fmt::format("UPDATE {} SET lease_until = NOW(3) + INTERVAL {} SECOND WHERE id = 1 AND "
                        "owner = ?",
                        kLockTable, kLockLeaseSeconds),
            {owner_}, &r)) {
      return e;
    }
    // Unchanged rows count 0 too, but the lease always moves on.
    if (r.rowsAffected == 0) {
      held_ = false;
      return Error("the upgrade lock was taken over (its lease ran out)");
    }
    return Error();
  }

 private:
  Database::Session& s_;
  std::string owner_;
  bool held_ = false;
};

std::pair<std::set<std::string>, Error> SessionColumns(Database::Session& s) {
  Rows rows;
  Error e = s.QueryParams(kColumnsSql, {}, rows);
  return {ColumnSet(rows), e};
}

}  // namespace

Error UpgradeSchema(Database& db, const std::vector<SchemaStep>& steps,
                    const std::function<void(const std::string&)>& progress) {
  auto [session, acquireErr] = db.Acquire();
  if (acquireErr) return acquireErr;
  Database::Session& s = *session;
  if (Error e =
          s.ExecParams(fmt::format("SET SESSION lock_wait_timeout = {}", kLockWaitSeconds), {})) {
    return e;
  }
  UpgradeLock lock(s);
  if (Error e = lock.Take()) return e;
  if (Error e = s.ExecParams(fmt::format("CREATE TABLE IF NOT EXISTS {} (version INT NOT NULL "
                                         "PRIMARY KEY, name VARCHAR(191) NOT NULL, applied_at "
                                         "DATETIME(3) NOT NULL) ENGINE=InnoDB DEFAULT "
                                         "CHARSET=utf8mb4",
                                         kSchemaVersionTable),
                             {})) {
    return e;
  }
  const std::string record =
      fmt::format("INSERT IGNORE INTO {} (version, name, applied_at) VALUES (?, ?, NOW(3))",
                  kSchemaVersionTable);
  // Read again only after a step ran: nothing else changes the catalogue in between.
  auto [have, err] = SessionColumns(s);
  if (err) return err;
  for (const auto& step : steps) {
    const bool complete = Complete(step, have);
    if (!complete) {
      if (Error e = lock.Renew()) return e;
      for (const auto& stmt : step.statements) {
        if (Error e = s.ExecParams(stmt, {})) {
          std::string hint = ErrorNumber(e) == 1205
                                 ? " (its tables are in use: run again when they are quiet)"
                                 : "";
          return Error(fmt::format("step {} {}: {}{}", step.version, step.name, e.Text(), hint));
        }
      }
      std::tie(have, err) = SessionColumns(s);
      if (err) return err;
      if (!Complete(step, have)) {
        return Error(fmt::format("step {} {}: ran, but its columns are still not all there",
                                 step.version, step.name));
      }
    }
    if (Error e = s.ExecParams(record, {int64_t{step.version}, step.name})) return e;
    if (progress) {
      progress(fmt::format("step {} {}: {}", step.version, step.name,
                           complete ? "already present" : "applied"));
    }
  }
  // The upgrade is done either way; a lock not let go holds the next run until its lease ends.
  if (Error e = lock.Release(); e && progress) {
    progress(
        fmt::format("upgrade lock not released ({}): the next upgrade waits until its "
                    "lease ends",
                    e.Text()));
  }
  return Error();
}

}  // namespace procurat::db
