/*
 * Fills the struct member by member, the first failure ending the chain.
 */
#include "shell/patron_config.h"

#include "config/decode.h"

namespace procurat::shell {

std::pair<patron::PatronConf, Error> DecodePatron(const config::Settings& settings) {
  patron::PatronConf conf;
  auto members = settings.Section("patron");
  if (!members) return {conf, Error()};
  Error e;
  // Each && goes on only while e is empty: a bad port leaves the three later fields undecoded.
  if (!(e = config::DecodeField(*members, "ip", conf.IP)) &&
      !(e = config::DecodeField(*members, "port", conf.Port)) &&
      !(e = config::DecodeField(*members, "max_pool_size", conf.MaxPoolSize)) &&
      !(e = config::DecodeField(*members, "app_id", conf.AppID))) {
    e = config::DecodeField(*members, "auth_key", conf.AuthKey);
  }
  // conf still carries the fields decoded before the failure.
  if (e) return {conf, Error("decoding section patron: " + e.Text())};
  return {conf, Error()};
}

}  // namespace procurat::shell
