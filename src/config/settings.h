#pragma once
// Settings store: one YAML file, environment override (key in upper case, dots kept,
// empty variable = absent) and program-set overrides, with lenient typed reads.
// Safe to read from any thread while a reload replaces the file's values.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace procurat::config {

// What a key holds, as written in the file (or as text when it comes from the
// environment or an override).
enum class Kind { Absent, Null, String, Integer, Float, Bool, Sequence, Map };

struct Value {
  Kind kind = Kind::Absent;
  std::string text;  // scalar text as written (without quotes); empty for collections
};

class Settings {
 public:
  Settings();
  ~Settings();
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // Reads (or re-reads) the file. The extension selects the format (".yaml", ".yml").
  // On failure the error is returned and the values of the previous successful read stay
  // (none before the first one), so a half-written file never blanks a running service.
  // With `emptyIsError` an empty document is such a failure too: a file rewritten in place
  // reads as empty between its truncation and the write.
  // With `accept`, the values read are offered to it first, as a store of their own (the same
  // overrides and environment); its error refuses them like a failed read.
  Error ReadFile(const std::string& path, bool emptyIsError = false,
                 const std::function<Error(const Settings& candidate)>& accept = {});
  // The path given to the last ReadFile ("" when none).
  std::string ConfigFileUsed() const;

  void SetAutomaticEnv(bool on);
  void SetOverride(std::string_view key, std::string value);

  // Resolution order: override, environment (when on), file. Keys are case-insensitive
  // dotted paths ("log.dir", "sign-key.jinzhou").
  Value Get(std::string_view key) const;
  bool IsSet(std::string_view key) const;

  std::string GetString(std::string_view key) const;  // collections read as ""
  int64_t GetInt(std::string_view key) const;         // lenient: "12" -> 12, 1.9 -> 1, junk -> 0
  bool GetBool(std::string_view key) const;           // lenient: "true", "yes", "1" -> true
  // A switch that guards a check: off only when it reads as a boolean false (a YAML boolean
  // or one of the words of ParseBoolWord); any other value, blank included, leaves the check
  // on. `whenAbsent` when neither the file nor the environment sets it.
  struct Switch {
    bool on = true;
    bool readable = true;  // false: the value was not a boolean and was taken as on
  };
  Switch GetSwitch(std::string_view key, bool whenAbsent) const;
  double GetFloat(std::string_view key) const;  // lenient; junk -> 0
  std::vector<std::string> GetStringList(std::string_view key) const;

  // Scalar keys and values of a section, flattened with dots ("a.b"), sorted by key;
  // for printing sections at start-up.
  std::vector<std::pair<std::string, std::string>> SectionEntries(std::string_view section) const;
  // Direct members of a section, keys lower case, each with its kind (collections with
  // empty text), overrides and environment applied to the members the file has;
  // std::nullopt when the section is missing or not a map. Basis of decoding a section.
  std::optional<std::map<std::string, Value>> Section(std::string_view section) const;
  // Every key of the file as written, lower-case dotted paths in file order, sections
  // included (Kind::Map) before their members; no environment or overrides. For checking a
  // file against the keys the program knows.
  std::vector<std::pair<std::string, Value>> FileEntries() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A value read as a boolean: a YAML boolean or one of the words of ParseBoolWord (as text or as
// the integers 1 and 0); std::nullopt for anything else, absent included.
std::optional<bool> BoolOf(const Value& v);

// The process-wide store.
Settings& Global();

// Watches a file and calls onChange (on the watcher's own thread) each time the file
// is written or created anew. Returns an error when the watch cannot be set up.
class FileWatcher {
 public:
  FileWatcher();
  ~FileWatcher();  // stops the watcher thread
  Error Start(const std::string& path, std::function<void()> onChange);
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace procurat::config
