/*
 * Reads a YAML file into an immutable tree and answers typed lookups by dotted keys in any letter
 * case. A typed read tries the overrides first, then the environment if enabled, then the tree,
 * and converts the text it finds. Tree, overrides and flags sit in one state object behind a
 * shared pointer: a read works on one snapshot, and a change copies the state and swaps the copy
 * in. A file that fails to load, or that the caller's check refuses, leaves the earlier values in
 * force.
 */
#include "config/settings.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

#include "config/convert.h"

namespace procurat::config {

namespace {

// The file's values, converted once at read time into an immutable tree, so that readers on
// many threads never touch yaml-cpp nodes.
// A map member. Not a std::pair: clang rejects a pair of the still incomplete Node.
struct Entry;

// One value of the tree; kind says which of text, members and items is filled. Nodes are const
// once they are shared through a State, which is why readers need no lock on them.
struct Node {
  Kind kind = Kind::Absent;
  std::string text;            // scalars
  std::vector<Entry> members;  // maps: lower-case keys, file order
  std::vector<Node> items;     // sequences

  const Node* Member(std::string_view key) const;
};

struct Entry {
  std::string first;
  Node second;
};

const Node* Node::Member(std::string_view key) const {
  for (const auto& [k, v] : members) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::vector<std::string> SplitKey(std::string_view key) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = key.find('.', start);
    // At the last part dot is npos, and npos - start is still large enough for substr to take the
    // rest. "A.b" gives "a" and "b"; an empty key gives one empty part.
    parts.push_back(Lower(key.substr(start, dot - start)));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool IsNullText(const std::string& s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

bool IsBoolText(const std::string& s) {
  return s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE";
}

// [-+]? ( [0-9]+ | 0x[0-9a-fA-F]+ | 0o[0-7]+ | 0b[01]+ ), within 64 bits.
bool IsIntText(const std::string& s) {
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (i >= s.size()) return false;
  bool prefixed =
      s.size() > i + 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'o' || s[i + 1] == 'b');
  if (!prefixed && s.find_first_not_of("0123456789", i) != std::string::npos) return false;
  // ParseInt has the last word, on range and on octal. "010" is an integer of value 8, while "08"
  // and 9223372036854775808 fail here and are then taken as floats by ResolvePlain.
  return ParseInt(s).has_value();
}

bool IsFloatText(const std::string& s) {
  static const char* const kSpecial[] = {".inf",  ".Inf",  ".INF",  "+.inf", "+.Inf", "+.INF",
                                         "-.inf", "-.Inf", "-.INF", ".nan",  ".NaN",  ".NAN"};
  for (const char* k : kSpecial) {
    if (s == k) return true;
  }
  // [-+]? ( \.[0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
  size_t i = 0, n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  size_t intDigits = 0, fracDigits = 0;
  while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++intDigits;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++fracDigits;
  }
  if (intDigits == 0 && fracDigits == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  return i == n;
}

// Kind of a plain (unquoted, untagged) scalar, by the YAML core schema.
Kind ResolvePlain(const std::string& s) {
  if (IsNullText(s)) return Kind::Null;
  if (IsBoolText(s)) return Kind::Bool;
  // Digits alone also match the float form, so integers must be tested first.
  if (IsIntText(s)) return Kind::Integer;
  if (IsFloatText(s)) return Kind::Float;
  return Kind::String;
}

Kind ScalarKind(const YAML::Node& n) {
  const std::string& tag = n.Tag();
  // yaml-cpp gives quoted scalars the tag "!" and plain ones "?", so a quoted "5" stays text while
  // a plain 5 is resolved by its form.
  if (tag == "!") return Kind::String;  // quoted
  if (tag == "?" || tag.empty()) return ResolvePlain(n.Scalar());
  if (tag == "tag:yaml.org,2002:str") return Kind::String;
  // An explicit tag fixes the kind without a look at the text, so later conversions must cope with
  // text that does not parse, such as !!int abc.
  if (tag == "tag:yaml.org,2002:int") return Kind::Integer;
  if (tag == "tag:yaml.org,2002:float") return Kind::Float;
  if (tag == "tag:yaml.org,2002:bool") return Kind::Bool;
  if (tag == "tag:yaml.org,2002:null") return Kind::Null;
  return Kind::String;
}

Node Convert(const YAML::Node& n) {
  Node out;
  switch (n.Type()) {
    case YAML::NodeType::Undefined:
      out.kind = Kind::Absent;
      break;
    case YAML::NodeType::Null:
      out.kind = Kind::Null;
      break;
    case YAML::NodeType::Scalar:
      out.kind = ScalarKind(n);
      out.text = n.Scalar();
      break;
    case YAML::NodeType::Sequence:
      out.kind = Kind::Sequence;
      for (const auto& item : n) out.items.push_back(Convert(item));
      break;
    case YAML::NodeType::Map:
      out.kind = Kind::Map;
      for (const auto& kv : n) {
        std::string key = kv.first.IsScalar() ? Lower(kv.first.Scalar()) : std::string();
        Node value = Convert(kv.second);
        auto it = std::find_if(out.members.begin(), out.members.end(),
                               [&](const auto& m) { return m.first == key; });
        if (it != out.members.end()) {
          it->second = std::move(value);  // keys differing only in case: the last one wins
        } else {
          out.members.push_back(Entry{std::move(key), std::move(value)});
        }
      }
      break;
  }
  return out;
}

const Node* Walk(const Node* root, const std::vector<std::string>& parts) {
  const Node* n = root;
  for (const auto& p : parts) {
    // A path through a scalar or list finds nothing: with a: 5, the key "a.b" yields nullptr. A
    // null root, as before the first successful read, ends here too.
    if (n == nullptr || n->kind != Kind::Map) return nullptr;
    n = n->Member(p);
  }
  return n;
}

// Text form of a value for printing, lists and maps with their elements ("[a b]").
std::string Render(const Node& n) {
  switch (n.kind) {
    case Kind::Sequence: {
      std::string s = "[";
      for (size_t i = 0; i < n.items.size(); ++i) {
        if (i) s += ' ';
        s += Render(n.items[i]);
      }
      return s + "]";
    }
    case Kind::Map: {
      std::string s = "map[";
      for (size_t i = 0; i < n.members.size(); ++i) {
        if (i) s += ' ';
        s += n.members[i].first + ":" + Render(n.members[i].second);
      }
      return s + "]";
    }
    case Kind::Null:
    case Kind::Absent:
      return "";
    default:
      return n.text;
  }
}

void Flatten(const Node& n, const std::string& prefix,
             std::vector<std::pair<std::string, std::string>>& out) {
  for (const auto& [k, v] : n.members) {
    std::string key = prefix.empty() ? k : prefix + "." + k;
    // Only the leaves are listed. A list is one leaf, and an empty map leaves no entry at all.
    if (v.kind == Kind::Map) {
      Flatten(v, key, out);
    } else {
      out.emplace_back(key, Render(v));
    }
  }
}

bool HasExtension(const std::string& path, std::string& ext) {
  auto slash = path.find_last_of('/');
  auto dot = path.find_last_of('.');
  // A dot before the last slash belongs to a directory: "conf.d/app" has no extension, and ext is
  // then left as it was.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  ext = Lower(path.substr(dot + 1));
  return true;
}

}  // namespace

// Readers take a snapshot of the whole state (a shared_ptr copy under a short lock) and read
// it without holding the lock; writers build a new state and swap it in. A reload therefore
// never waits behind a stream of readers, and readers never see half of a reload.
struct State {
  std::shared_ptr<const Node> root;  // values of the last successful read; nullptr: none
  std::string path;
  std::map<std::string, std::string, std::less<>> overrides;  // lower-case keys
  bool autoEnv = false;

  // Value from an override or the environment, when there is one.
  std::optional<std::string> Layered(const std::string& lowerKey) const {
    // An override wins even when its value is empty, while an empty environment variable counts as
    // not set.
    if (auto it = overrides.find(lowerKey); it != overrides.end()) return it->second;
    if (autoEnv) {
      // The variable name is the whole key in upper case with its dots kept: "db.host" looks for
      // DB.HOST.
      const char* env = std::getenv(Upper(lowerKey).c_str());
      if (env != nullptr && env[0] != '\0') return std::string(env);
    }
    return std::nullopt;
  }
};

struct Settings::Impl {
  mutable std::mutex mu;
  std::shared_ptr<const State> state = std::make_shared<const State>();

  std::shared_ptr<const State> Snapshot() const {
    // Holding the mutex just for the pointer copy is enough, since a published State is never
    // changed; the copy keeps it alive after a swap.
    std::lock_guard lock(mu);
    return state;
  }
  template <typename F>
  void Update(F&& change) {
    // The lock covers copy, change and swap, so two writers cannot lose each other's change. The
    // change must not call Snapshot or Update on the same object, because the mutex is not
    // recursive. Copying a State shares the tree and duplicates the overrides.
    std::lock_guard lock(mu);
    auto next = std::make_shared<State>(*state);
    change(*next);
    state = std::move(next);
  }
};

Settings::Settings() : impl_(std::make_unique<Impl>()) {}
Settings::~Settings() = default;

Error Settings::ReadFile(const std::string& path, bool emptyIsError,
                         const std::function<Error(const Settings& candidate)>& accept) {
  // The path is kept before anything can fail, so ConfigFileUsed names the last file asked for,
  // even if it was not read.
  impl_->Update([&](State& s) { s.path = path; });
  std::string ext;
  if (!HasExtension(path, ext) || (ext != "yaml" && ext != "yml")) {
    return Error("Unsupported Config Type \"" + ext + "\"");
  }
  std::shared_ptr<const Node> root;
  try {
    YAML::Node doc = YAML::LoadFile(path);
    Node tree = Convert(doc);
    // A document holding just null arrives here like an empty file. When allowed, it becomes an
    // empty map, so it replaces the earlier values rather than keeping them.
    if (tree.kind == Kind::Null || tree.kind == Kind::Absent) {
      if (emptyIsError) return Error("While parsing config: " + path + " is empty");
      tree = Node{};
      tree.kind = Kind::Map;
    }
    if (tree.kind != Kind::Map) {
      return Error("While parsing config: the document of " + path + " is not a mapping");
    }
    root = std::make_shared<const Node>(std::move(tree));
  } catch (const YAML::BadFile&) {
    return Error("open " + path + ": cannot read the file");
  } catch (const std::exception& e) {
    return Error(std::string("While parsing config: ") + e.what());
  }
  if (accept) {
    // The check sees the new tree together with the current overrides and environment switch,
    // while other readers still get the old tree. It runs without the lock held. The candidate
    // dies when this block ends, so accept must not keep a reference to it.
    Settings candidate;
    auto next = std::make_shared<State>(*impl_->Snapshot());
    next->root = root;
    candidate.impl_->state = std::move(next);
    if (Error refused = accept(candidate)) return refused;
  }
  // Only the root is replaced, on the state as it is now. Publishing the candidate's state instead
  // would undo an override set while accept was running.
  impl_->Update([&](State& s) { s.root = std::move(root); });
  return Error();
}

std::string Settings::ConfigFileUsed() const { return impl_->Snapshot()->path; }

void Settings::SetAutomaticEnv(bool on) {
  impl_->Update([&](State& s) { s.autoEnv = on; });
}

void Settings::SetOverride(std::string_view key, std::string value) {
  impl_->Update([&](State& s) { s.overrides[Lower(key)] = std::move(value); });
}

Value Settings::Get(std::string_view key) const {
  std::string lowerKey = Lower(key);
  auto state = impl_->Snapshot();
  // Overrides and environment values have kind String, whatever kind the file gives the same key.
  if (auto layered = state->Layered(lowerKey)) return Value{Kind::String, std::move(*layered)};
  const Node* n = Walk(state->root.get(), SplitKey(lowerKey));
  if (n == nullptr) return Value{};
  Value v;
  v.kind = n->kind;
  if (n->kind != Kind::Map && n->kind != Kind::Sequence) v.text = n->text;
  return v;
}

// A key written with a null value is set, since its kind is Null. A section that exists only
// through overrides of its members is not.
bool Settings::IsSet(std::string_view key) const { return Get(key).kind != Kind::Absent; }

std::string Settings::GetString(std::string_view key) const {
  Value v = Get(key);
  switch (v.kind) {
    case Kind::String:
    case Kind::Integer:
    case Kind::Float:
      return v.text;
    case Kind::Bool:
      return Lower(v.text);
    default:
      return "";
  }
}

int64_t Settings::GetInt(std::string_view key) const {
  Value v = Get(key);
  switch (v.kind) {
    case Kind::Integer:
    case Kind::String:
      return ParseInt(v.text).value_or(0);
    case Kind::Float: {
      auto f = ParseFloat(v.text);
      // The bound lies a little under 2^63, about 9.22e18, so the cast below cannot leave the
      // int64_t range. What remains is cut toward zero: -2.7 gives -2.
      if (!f || std::isnan(*f) || std::isinf(*f) || std::fabs(*f) >= 9.2e18) return 0;
      return static_cast<int64_t>(*f);
    }
    case Kind::Bool:
      return Lower(v.text) == "true" ? 1 : 0;
    default:
      return 0;
  }
}

bool Settings::GetBool(std::string_view key) const {
  Value v = Get(key);
  switch (v.kind) {
    case Kind::Bool:
      return Lower(v.text) == "true";
    case Kind::String:
      // ParseBoolWord covers words such as yes, on and 1 in any case; ParseBool then adds "t" and
      // "f". Other text reads as false.
      if (auto word = ParseBoolWord(v.text)) return *word;
      return ParseBool(v.text).value_or(false);
    case Kind::Integer:
      return ParseInt(v.text).value_or(0) != 0;
    case Kind::Float:
      return ParseFloat(v.text).value_or(0) != 0;
    default:
      return false;
  }
}

Settings::Switch Settings::GetSwitch(std::string_view key, bool whenAbsent) const {
  Value v = Get(key);
  if (v.kind == Kind::Absent) return {whenAbsent, true};
  // A key with a null value is not absent: BoolOf refuses it and the result is {true, false}, as
  // for text that is no boolean word.
  if (auto b = BoolOf(v)) return {*b, true};
  return {true, false};
}

std::optional<bool> BoolOf(const Value& v) {
  switch (v.kind) {
    case Kind::Bool:
      return Lower(v.text) == "true";
    case Kind::String:
    case Kind::Integer:
      // Among the integers just 1 and 0 count: 2 gives std::nullopt here, although GetBool reads
      // it as true.
      return ParseBoolWord(v.text);
    default:
      return std::nullopt;
  }
}

double Settings::GetFloat(std::string_view key) const {
  Value v = Get(key);
  switch (v.kind) {
    case Kind::Integer:
      if (auto i = ParseInt(v.text)) return static_cast<double>(*i);
      return 0;
    case Kind::Float:
    case Kind::String:
      if (auto f = ParseFloat(v.text)) return *f;
      // Catches text that ParseFloat refuses but that is an integer with a base prefix: "0x10"
      // gives 16.
      if (auto i = ParseInt(v.text)) return static_cast<double>(*i);
      return 0;
    case Kind::Bool:
      return Lower(v.text) == "true" ? 1 : 0;
    default:
      return 0;
  }
}

std::vector<std::string> Settings::GetStringList(std::string_view key) const {
  std::string lowerKey = Lower(key);
  std::vector<std::string> out;
  std::string text;
  {
    auto state = impl_->Snapshot();
    if (auto layered = state->Layered(lowerKey)) {
      text = std::move(*layered);
    } else {
      const Node* n = Walk(state->root.get(), SplitKey(lowerKey));
      if (n == nullptr) return out;
      if (n->kind == Kind::Sequence) {
        for (const auto& item : n->items) out.push_back(Render(item));
        return out;
      }
      if (n->kind == Kind::Map || n->kind == Kind::Null) return out;
      text = n->text;
    }
  }
  // A single text is split into words.
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> Settings::SectionEntries(
    std::string_view section) const {
  std::vector<std::pair<std::string, std::string>> out;
  std::string lowerSection = Lower(section);
  auto state = impl_->Snapshot();
  const Node* n = Walk(state->root.get(), SplitKey(lowerSection));
  if (n == nullptr || n->kind != Kind::Map) return out;
  Flatten(*n, "", out);
  for (auto& [k, v] : out) {
    // The name k may hold several parts, such as "pool.size". Only keys present in the file are
    // looked up, so an override of a further key is not listed here; Section does add those.
    if (auto layered = state->Layered(lowerSection + "." + k)) v = std::move(*layered);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::map<std::string, Value>> Settings::Section(std::string_view section) const {
  std::string lowerSection = Lower(section);
  std::string prefix = lowerSection + ".";
  std::map<std::string, Value> out;
  auto state = impl_->Snapshot();
  const Node* n = Walk(state->root.get(), SplitKey(lowerSection));
  bool fromFile = n != nullptr && n->kind == Kind::Map;
  if (fromFile) {
    for (const auto& [k, v] : n->members) {
      Value val;
      val.kind = v.kind;
      if (v.kind != Kind::Map && v.kind != Kind::Sequence) val.text = v.text;
      if (auto layered = state->Layered(prefix + k)) val = Value{Kind::String, std::move(*layered)};
      out[k] = std::move(val);
    }
  }
  // Overrides of members the file does not have.
  for (auto it = state->overrides.lower_bound(prefix);
       it != state->overrides.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    std::string member = it->first.substr(prefix.size());
    // The overrides are sorted, so those with the prefix are neighbours. With "db." the key
    // "db.host" adds host, and "db.pool.size" is passed over as a deeper member.
    if (member.empty() || member.find('.') != std::string::npos) continue;
    out[member] = Value{Kind::String, it->second};
  }
  // An empty map in the file gives an empty result, while std::nullopt means that neither the file
  // nor the overrides have members for the section.
  if (!fromFile && out.empty()) return std::nullopt;
  return out;
}

// Lists what the file says and leaves overrides and the environment out. Each map comes as an
// entry of its own just before its members.
std::vector<std::pair<std::string, Value>> Settings::FileEntries() const {
  std::vector<std::pair<std::string, Value>> out;
  auto state = impl_->Snapshot();
  if (!state->root) return out;
  // A lambda has no name to call itself by, so it gets itself as the first argument.
  auto walk = [&](auto& self, const Node& n, const std::string& prefix) -> void {
    for (const auto& [k, v] : n.members) {
      std::string key = prefix.empty() ? k : prefix + "." + k;
      Value val;
      val.kind = v.kind;
      if (v.kind != Kind::Map && v.kind != Kind::Sequence) val.text = v.text;
      out.emplace_back(key, std::move(val));
      if (v.kind == Kind::Map) self(self, v, key);
    }
  };
  walk(walk, *state->root, "");
  return out;
}

Settings& Global() {
  // Never destroyed: threads that outlive main may still read it at process end.
  static Settings* global = new Settings();
  return *global;
}

}  // namespace procurat::config
