/*
 * Copies the text to append its newline, then writes until all bytes are out or a write fails.
 */
#include "shell/output.h"

#include <unistd.h>

#include <string>

namespace procurat::shell {

void PrintLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  size_t off = 0;
  while (off < line.size()) {
    ssize_t w = ::write(STDOUT_FILENO, line.data() + off, line.size() - off);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
}

}  // namespace procurat::shell
