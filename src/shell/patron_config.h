#pragma once
// Section "patron" decoded into the user-service client's settings.
#include <utility>

#include "common/error.h"
#include "config/settings.h"
#include "patron/patron_conf.h"

namespace procurat::shell {

// Missing section or members give zero values; quoted numbers are accepted; a value that
// cannot be converted (a word for "port") is an error naming the key.
std::pair<patron::PatronConf, Error> DecodePatron(const config::Settings& settings);

}  // namespace procurat::shell
