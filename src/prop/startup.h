#pragma once
// Start-up connection of the process-wide prop client.
#include <optional>
#include <string_view>

#include "common/error.h"
#include "prop/codec.h"

namespace boost::asio {
class io_context;
}
namespace procurat::config {
class Settings;
}

namespace procurat::prop {

// 512 hexadecimal digits -> 256 bytes; anything else is nothing.
std::optional<MixTable> ParseMixTable(std::string_view hex);

// Reads "propServer.pack_mix_table" and "propServer.unpack_mix_table". Both absent gives
// the defaults; one alone or a malformed one is an error.
Error MixTablesFromSettings(const config::Settings& s, MixTable& pack, MixTable& unpack);

// Installs the mix tables (a bad table ends the process on the console log), then connects
// the prop server from "propServer.addr", "propServer.port" and "propServer.timeout".
// A failure to connect is logged; the service runs on without a usable client.
void ConnectPropServer(boost::asio::io_context& ioc);

}  // namespace procurat::prop
