#pragma once
// Device documents: one JSON text per user in apple_realtion_data of the extension
// database; a store replaces the user's previous document.
#include <cstdint>
#include <string>
#include <utility>

#include "common/error.h"

namespace procurat::api::model {

struct AppleData {
  int64_t Userid = 0;
  std::string JsonStr;

  // Inserts or replaces the document of Userid; the last insert id, or 0 and the error
  // (logged).
  std::pair<int64_t, Error> InsertAppleData() const;
  // The stored document of Userid; "" without error when there is none. Errors (also a
  // NULL document) are logged and give "".
  std::pair<std::string, Error> AppleGetJson() const;
};

}  // namespace procurat::api::model
