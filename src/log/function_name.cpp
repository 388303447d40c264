// Turns a compiler's function signature (std::source_location::function_name) into a
// qualified function name: return type, parameter lists, template arguments and trailing
// qualifiers are dropped; a lambda is named "lambda" within its enclosing function.
#include <string>
#include <string_view>

#include "log/service_log_detail.h"

namespace procurat::slog::detail {

namespace {

// Index just past the group that opens at s[i] ('(' or '<'), honouring nesting of both.
size_t SkipGroup(std::string_view s, size_t i) {
  int depth = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '(' || c == '<' || c == '[') ++depth;
    if (c == ')' || c == '>' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return s.size();
}

bool EndsWithWord(const std::string& s, std::string_view word) {
  if (s.size() < word.size() || s.compare(s.size() - word.size(), word.size(), word) != 0) {
    return false;
  }
  if (s.size() == word.size()) return true;
  char before = s[s.size() - word.size() - 1];
  return before == ':' || before == ' ' || before == '*' || before == '&';
}

}  // namespace

std::string FunctionName(std::string_view signature) {
  std::string_view sig = signature;
  if (auto with = sig.find(" [with "); with != std::string_view::npos) sig = sig.substr(0, with);

  std::string out;
  size_t lastParams = std::string::npos;  // position in out where the last parameter list was
  for (size_t i = 0; i < sig.size();) {
    char c = sig[i];
    if (c == '(' || c == '<') {
      // "operator()" and "operator<" keep their symbol.
      if (EndsWithWord(out, "operator")) {
        size_t end = sig.find('(', i + (c == '(' ? 2 : 1));
        if (c == '(' && sig.substr(i, 2) == "()") end = i + 2;
        if (end == std::string_view::npos) end = sig.size();
        out.append(sig.substr(i, end - i));
        i = end;
        continue;
      }
      if (c == '<' && sig.substr(i, 7) == "<lambda") {
        out += "lambda";
        i = SkipGroup(sig, i);
        continue;
      }
      if (c == '(' && sig.substr(i, 20) == "(anonymous namespace") {
        out += "{anonymous}";
        i = SkipGroup(sig, i);
        continue;
      }
      if (c == '(') lastParams = out.size();
      i = SkipGroup(sig, i);
      continue;
    }
    out.push_back(c);
    ++i;
  }
  // Drop trailing qualifiers (" const", " &&", " noexcept") after the last parameter list,
  // unless the name goes on after it ("f(int)::lambda").
  if (lastParams != std::string::npos && out.find("::", lastParams) == std::string::npos) {
    out.resize(lastParams);
  }
  // Drop the return type and specifiers: the name is the last blank-separated word.
  if (auto blank = out.find_last_of(' '); blank != std::string::npos) out.erase(0, blank + 1);
  // Pointer or reference markers of the return type glued to the name ("char* f").
  while (!out.empty() && (out.front() == '*' || out.front() == '&')) out.erase(0, 1);
  if (out.empty()) return std::string(signature);
  return out;
}

}  // namespace procurat::slog::detail
