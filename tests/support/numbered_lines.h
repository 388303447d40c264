#pragma once
// Lines that end in "<word> <n>", as tests of the console and the service log write them.
#include <sstream>
#include <string>

namespace procurat::testing {

struct NumberedLines {
  int count = 0;        // lines that end in "<word> <n>"
  bool ordered = true;  // their numbers rise (gaps allowed)
  std::string stray;    // the first line that does not end so, or breaks the order
};

inline NumberedLines ReadNumberedLines(const std::string& text, const std::string& word) {
  NumberedLines out;
  std::istringstream lines(text);
  std::string line;
  int last = -1;
  while (std::getline(lines, line)) {
    size_t at = line.rfind(word + " ");
    int n = at == std::string::npos ? -1 : std::atoi(line.c_str() + at + word.size() + 1);
    if (n <= last) {
      out.ordered = false;
      if (out.stray.empty()) out.stray = line;
      continue;
    }
    last = n;
    ++out.count;
  }
  return out;
}

}  // namespace procurat::testing
