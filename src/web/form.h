#pragma once
// Form and query decoding shared by the server and its tests (no Beast here).
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace procurat::web {

// Distinct fields with their first value, in order of first appearance. Small forms are
// searched linearly; large ones get an ordered index so a hostile body cannot go quadratic
// (not a hash: keys that collide on purpose would make it so).
class FieldList {
 public:
  using Items = std::vector<std::pair<std::string, std::string>>;

  // Keeps the value only when the key is new.
  void Add(std::string key, std::string value);
  const std::string* Find(std::string_view key) const;
  const Items& items() const { return items_; }
  void Clear();

 private:
  static constexpr size_t kLinearLimit = 16;
  Items items_;
  std::map<std::string, size_t, std::less<>> index_;  // filled once items_ outgrows the limit
};

// Percent-decodes one component; with plusIsBlank a '+' becomes ' '. False on a bad escape.
bool PercentDecode(std::string_view in, bool plusIsBlank, std::string& out);

// Splits "a=1&b=2" on '&' and decodes pair by pair; a pair with a bad escape or a ';' is
// dropped without affecting the others.
void ParseUrlEncoded(std::string_view text, FieldList& out);

// ASCII case-insensitive equality (header names, media types).
bool IEquals(std::string_view a, std::string_view b);

// Whether a Content-Type value names the media type (case-insensitive, parameters ignored).
bool MediaTypeIs(std::string_view contentType, std::string_view type);
// The value of one parameter of a Content-Type value ("boundary"), unquoted; "" if absent.
std::string MediaTypeParam(std::string_view contentType, std::string_view name);

// The longest multipart boundary (RFC 2046); a request with a longer one is refused.
inline constexpr size_t kMaxBoundary = 70;

// Reads the non-file parts of a multipart/form-data body. File parts (those with a
// filename) are skipped. A malformed body, or a boundary longer than kMaxBoundary, yields
// false and no fields. Linear in the body.
bool ParseMultipart(std::string_view body, std::string_view boundary, FieldList& out);

}  // namespace procurat::web
