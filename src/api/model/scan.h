#pragma once
// Single-row reads of the model. Unlike list reads, they refuse a NULL or a value that does
// not fit the target, so that a broken row is reported instead of read as zeros.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "db/database.h"

namespace procurat::api::model::detail {

Error ScanField(const std::optional<std::string>& v, std::string_view column, int64_t& out);
Error ScanField(const std::optional<std::string>& v, std::string_view column, int8_t& out);
Error ScanField(const std::optional<std::string>& v, std::string_view column, std::string& out);

// A text column whose NULL reads as empty text.
struct NullAsEmpty {
  std::string& out;
};
Error ScanField(const std::optional<std::string>& v, std::string_view column, NullAsEmpty& out);

// Fills the fields from the first row, in column order, stopping at the first failure (the
// fields read before it keep their values). No row: *found is false and nothing is an error.
template <typename... F>
Error ScanFirst(const db::Rows& rows, bool* found, F&... fields) {
  *found = !rows.rows.empty();
  if (!*found) return Error();
  const auto& row = rows.rows.front();
  if (row.size() < sizeof...(F)) return Error("expected more columns in the result");
  Error err;
  size_t i = 0;
  auto one = [&](auto& field) {
    if (err) return;
    std::string_view name = i < rows.columns.size() ? rows.columns[i] : std::string_view();
    err = ScanField(row[i], name, field);
    ++i;
  };
  (one(fields), ...);
  return err;
}

}  // namespace procurat::api::model::detail
