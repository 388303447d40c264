/*
 * Decodes URL-encoded text and multipart bodies into a FieldList, which keeps the first value of
 * each key. The parsers narrow string views over the caller's text from the front and copy bytes
 * only when a key or value is built. ParseUrlEncoded cuts out pairs, runs both halves through
 * PercentDecode and adds them one at a time, so a bad pair costs only itself. ParseMultipart goes
 * from delimiter line to delimiter line, reads part headers with NextLine and ForEachParam, and
 * fills the list only after the closing delimiter, so a malformed body adds nothing.
 */
#include "web/form.h"

namespace procurat::web {

namespace {

// Gives -1 for anything but a hex digit, which PercentDecode tests for; 'f' gives 5 + 10 = 15.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Narrows the view without copying, so the result lives only as long as the text behind s. A '\r'
// is dropped at the end only.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

}  // namespace

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

namespace {

// Walks the "; key=value" parameters of a header value (after its first token) and calls
// fn(key, value) with quoted values unquoted. Stops at the first malformed parameter.
template <typename Fn>
void ForEachParam(std::string_view header, Fn fn) {
  size_t semi = header.find(';');
  if (semi == std::string_view::npos) return;
  std::string_view rest = header.substr(semi + 1);
  while (true) {
    rest = Trim(rest);
    if (rest.empty()) return;
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return;
    std::string_view key = Trim(rest.substr(0, eq));
    rest.remove_prefix(eq + 1);
    rest = Trim(rest);
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        // A backslash makes the next character literal, so "a\"b" yields a"b instead of ending at
        // the inner quote.
        if (rest[i] == '\\' && i + 1 < rest.size()) {
          value.push_back(rest[++i]);
        } else if (rest[i] == '"') {
          closed = true;
          break;
        } else {
          value.push_back(rest[i]);
        }
      }
      if (!closed) return;
      rest.remove_prefix(i + 1);
      size_t next = rest.find(';');
      rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
    } else {
      size_t next = rest.find(';');
      value = std::string(Trim(rest.substr(0, next)));
      rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
    }
    if (!fn(key, std::move(value))) return;
  }
}

// A boundary is only a delimiter when followed by "--" or by blanks and a line end.
bool EndsDelimiter(std::string_view after) {
  // With boundary "ab", the line "--abc" leaves "c" here and is refused, so a line that merely
  // begins with the boundary stays content.
  if (after.substr(0, 2) == "--") return true;
  size_t i = 0;
  while (i < after.size() && (after[i] == ' ' || after[i] == '\t')) ++i;
  return after.substr(i, 2) == "\r\n" || after.substr(i, 1) == "\n";
}

// Takes one line off text, without its line end; false when no line end is left.
bool NextLine(std::string_view& text, std::string_view& line) {
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return false;
  line = text.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  text.remove_prefix(nl + 1);
  return true;
}

}  // namespace

void FieldList::Add(std::string key, std::string value) {
  if (Find(key) != nullptr) return;
  items_.emplace_back(std::move(key), std::move(value));
  if (items_.size() > kLinearLimit) {
    // The seventeenth distinct key builds the index over all items at once; later keys add only
    // their own entry. The index holds positions rather than pointers, since growing items_ moves
    // the strings.
    if (index_.empty()) {
      for (size_t i = 0; i < items_.size(); ++i) index_.emplace(items_[i].first, i);
    } else {
      index_.emplace(items_.back().first, items_.size() - 1);
    }
  }
}

// The result points into items_, so a later Add or Clear may invalidate it.
const std::string* FieldList::Find(std::string_view key) const {
  if (!index_.empty()) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &items_[it->second].second;
  }
  for (const auto& [k, v] : items_) {
    if (k == key) return &v;
  }
  return nullptr;
}

void FieldList::Clear() {
  items_.clear();
  index_.clear();
}

bool PercentDecode(std::string_view in, bool plusIsBlank, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must lie inside the input: "%4" has size 2, and 0 + 2 >= 2 rejects it. On
      // failure out keeps what was decoded so far.
      if (i + 2 >= in.size()) return false;
      int hi = HexValue(in[i + 1]);
      int lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

void ParseUrlEncoded(std::string_view text, FieldList& out) {
  // Both buffers are reused from pair to pair, which is why Add gets copies below.
  std::string key;
  std::string value;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    // Empty pieces and pairs holding ';' (an old alternative separator) are skipped.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Only the first '=' splits, so "a=b=c" gives the value "b=c"; a bare "a" gives an empty
    // value.
    size_t eq = pair.find('=');
    std::string_view rawKey = pair.substr(0, eq);
    std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    // Decoding comes after the splitting, so an escaped "%26" or "%3D" becomes part of the text
    // instead of a separator.
    if (!PercentDecode(rawKey, true, key) || !PercentDecode(rawValue, true, value)) continue;
    out.Add(key, value);
  }
}

bool MediaTypeIs(std::string_view contentType, std::string_view type) {
  return IEquals(Trim(contentType.substr(0, contentType.find(';'))), type);
}

std::string MediaTypeParam(std::string_view contentType, std::string_view name) {
  std::string found;
  ForEachParam(contentType, [&](std::string_view key, std::string value) {
    if (!IEquals(key, name)) return true;
    found = std::move(value);
    return false;
  });
  return found;
}

bool ParseMultipart(std::string_view body, std::string_view boundary, FieldList& out) {
  // MediaTypeParam gives "" when the boundary is missing, and that case ends here.
  if (boundary.empty() || boundary.size() > kMaxBoundary) return false;
  // A delimiter is a line of its own: "--" and the boundary at a line start. Only line
  // starts are compared, so the work is linear in the body whatever the boundary.
  auto delimiterAt = [&](std::string_view rest) {
    // The size test must come first: substr throws when its start lies past the end.
    return rest.size() >= boundary.size() + 2 && rest.substr(0, 2) == "--" &&
           rest.substr(2, boundary.size()) == boundary &&
           EndsDelimiter(rest.substr(boundary.size() + 2));
  };
  const size_t delimiterSize = boundary.size() + 2;

  // The preamble ends at the first line that starts with the delimiter.
  while (!delimiterAt(body)) {
    size_t nl = body.find('\n');
    if (nl == std::string_view::npos) return false;
    body.remove_prefix(nl + 1);
  }
  body.remove_prefix(delimiterSize);

  std::vector<std::pair<std::string, std::string>> fields;
  while (true) {
    // Here body starts right after a boundary, on the first pass as well as after each part.
    if (body.substr(0, 2) == "--") break;  // closing delimiter
    std::string_view line;
    if (!NextLine(body, line) || !Trim(line).empty()) return false;

    // Part headers up to the blank line.
    std::string name;
    bool isFile = false;
    while (true) {
      if (!NextLine(body, line)) return false;
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) return false;
      if (!IEquals(Trim(line.substr(0, colon)), "content-disposition")) continue;
      std::string_view value = Trim(line.substr(colon + 1));
      if (!IEquals(Trim(value.substr(0, value.find(';'))), "form-data")) continue;
      ForEachParam(value, [&](std::string_view key, std::string v) {
        if (IEquals(key, "name")) name = std::move(v);
        if (IEquals(key, "filename") && !v.empty()) isFile = true;
        return true;
      });
    }

    // The content runs to the line end before the next delimiter line.
    size_t at = 0;
    while (true) {
      size_t nl = body.find('\n', at);
      if (nl == std::string_view::npos) return false;
      if (delimiterAt(body.substr(nl + 1))) {
        at = nl;
        break;
      }
      at = nl + 1;
    }
    std::string_view content = body.substr(0, at);
    // The line end before a delimiter is not content, so "hi\r" becomes "hi"; only one '\r' is
    // removed.
    if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
    if (!name.empty() && !isFile) fields.emplace_back(std::move(name), std::string(content));
    // With boundary "b" and "hi\r\n--b", at is 3 and 3 + 1 + 3 = 7 bytes go: the content, its '\n'
    // and the delimiter.
    body.remove_prefix(at + 1 + delimiterSize);
  }

  for (auto& [k, v] : fields) out.Add(std::move(k), std::move(v));
  return true;
}

}  // namespace procurat::web
