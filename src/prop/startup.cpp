/*
 * Prepares the prop client from the global settings: it picks and installs the mix tables,
 * registers the records, then connects and prints the settings section. Table errors end the
 * start-up, while connection errors are only logged.
 */
#include "prop/startup.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>

#include "config/settings.h"
#include "io/console_log.h"
#include "log/service_log.h"
#include "prop/client.h"
#include "prop/records.h"
#include "prop/uuid.h"

namespace procurat::prop {
namespace {

constexpr const char* kPackKey = "propServer.pack_mix_table";
constexpr const char* kUnpackKey = "propServer.unpack_mix_table";

// The section as "map[k:v ...]", without the mix tables, which are keys of the deployment.
std::string SectionText(const config::Settings& s) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, value] : s.SectionEntries("propServer")) {
    if (key.find("mix_table") != std::string::npos) continue;
    if (!first) out += ' ';
    first = false;
    out += key + ":" + value;
  }
  return out + "]";
}

}  // namespace

// Both lengths matter: 513 digits also decode to 256 bytes, and a bad digit at index 10 of a
// 512-character text stops decoding after 5 bytes.
std::optional<MixTable> ParseMixTable(std::string_view hex) {
  MixTable t{};
  auto bytes = DecodeHexPrefix(hex);
  if (hex.size() != 2 * t.size() || bytes.size() != t.size()) return std::nullopt;
  std::copy(bytes.begin(), bytes.end(), t.begin());
  return t;
}

Error MixTablesFromSettings(const config::Settings& s, MixTable& pack, MixTable& unpack) {
  bool hasPack = s.IsSet(kPackKey);
  bool hasUnpack = s.IsSet(kUnpackKey);
  if (!hasPack && !hasUnpack) {
    pack = DefaultPackMixTable();
    unpack = DefaultUnpackMixTable();
    return {};
  }
  if (hasPack != hasUnpack) {
    return Error(fmt::format("{} and {} must be given together", kPackKey, kUnpackKey));
  }
  // Each table is written as soon as it parses, so on an error for the second key pack is already
  // changed; callers should use neither table after an error.
  for (auto [key, table] : {std::pair{kPackKey, &pack}, std::pair{kUnpackKey, &unpack}}) {
    auto parsed = ParseMixTable(s.GetString(key));
    if (!parsed) return Error(fmt::format("{} must be 512 hexadecimal digits", key));
    *table = *parsed;
  }
  return {};
}

void ConnectPropServer(boost::asio::io_context& ioc) {
  config::Settings& s = config::Global();
  MixTable pack, unpack;
  if (Error err = MixTablesFromSettings(s, pack, unpack)) console::Fatalf("{}", err.Text());
  // Comes before InitClient so that the tables are in place when the connection opens.
  SetMixTables(pack, unpack);
  RegisterRecords();
  try {
    Config cfg;
    cfg.Addr = fmt::format("{}:{}", s.GetString("propServer.addr"), s.GetInt("propServer.port"));
    cfg.RequestTimeout = static_cast<int>(s.GetInt("propServer.timeout"));
    if (Error err = InitClient(ioc, cfg)) SLOG_ERRORF("prop InitClient err:{}", err.Text());
    // Printed even when InitClient returned an error, but not when it threw.
    std::string line = "[PropSrv] conn... " + SectionText(s) + " \n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  } catch (const std::exception& e) {
    SLOG_ERRORF("prop InitClient panic:{}", e.what());
  }
}

}  // namespace procurat::prop
