/*
 * Writes and reads a user's JSON text with two fixed statements and bound values. Each method
 * fetches the connection per call, treats a null one as errNotOpen, and logs the statement text on
 * failure, without the document itself.
 */
#include "api/model/apple_data.h"

#include "db/database.h"
#include "log/service_log.h"

namespace procurat::api::model {
namespace {

constexpr std::string_view kInsert =
    "INSERT INTO apple_realtion_data(userid,jsonStr) VALUES (?,?) ON DUPLICATE KEY UPDATE "
    "jsonStr=?";
constexpr std::string_view kSelect = "SELECT jsonStr FROM apple_realtion_data where userid = ?";

const Error errNotOpen{"extension database is not open"};

}  // namespace

std::pair<int64_t, Error> AppleData::InsertAppleData() const {
  auto db = db::MySQLExt();
  // JsonStr is bound twice, for the new row and for the update of an existing one.
  auto [id, err] =
      db ? db->Insert(kInsert, Userid, JsonStr, JsonStr) : std::pair<int64_t, Error>{0, errNotOpen};
  if (err) {
    SLOG_ERRORF("InsertAppleData sqlStr: {} err: {}", kInsert, err.Text());
    return {0, err};
  }
  return {id, Error()};
}

std::pair<std::string, Error> AppleData::AppleGetJson() const {
  auto db = db::MySQLExt();
  db::Rows rows;
  Error err = db ? db->Query(kSelect, rows, Userid) : errNotOpen;
  // No row is a normal result, and ruling it out here keeps the rows[0] accesses below in bounds.
  if (!err && rows.rows.empty()) return {"", Error()};
  if (!err && (rows.rows[0].empty() || !rows.rows[0][0]))
    err = Error("converting NULL to string is unsupported");
  if (err) {
    SLOG_ERRORF("AppleGetJson sqlStr: {} err: {}", kSelect, err.Text());
    return {"", err};
  }
  return {*rows.rows[0][0], Error()};
}

}  // namespace procurat::api::model
