#pragma once
// Plain progress lines on standard output, one write per line so that they never interleave
// with the service log's lines there.
#include <string_view>

namespace procurat::shell {

void PrintLine(std::string_view text);

}  // namespace procurat::shell
