/*
 * Exercises the Settings store: values read from a YAML file, covered by environment variables
 * and, above those, by overrides. Get shows a value with the kind it was written in, the typed
 * getters convert it leniently, and Section and SectionEntries return whole groups. The later
 * tests turn to ReadFile, which either replaces the file's values as a whole or leaves the former
 * ones in place. Most tests use a store and a temporary directory of their own; only the last one
 * writes to the shared Global().
 */
#include "config/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <thread>
#include <vector>

#include "support/env_and_counter.h"
#include "support/temp_dir.h"

namespace procurat::config {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// The spelling of each value matters: the same content appears quoted and plain, as with the two
// entries of convert_ratio, so that tests can tell the kinds apart. Changing a member also affects
// the tests that count or list its section.
const char* kSample = R"(runmode: debug
port: 7000
log:
  dir: /var/log/svc
  file: procurat
  level: 0
  savefile: true
propServer:
  addr: 127.0.0.1
  port: 9100
sign-open:
  jinzhou: true
  huludao: "true"
convert_ratio:
  jinzhou: "0.5"
  huludao: 0.5
numbers:
  text: "12"
  float: 1.9
  junk: abc
  hex: 0x10
  zeros: "12.00"
  negative: -3
  empty: ""
  nothing: ~
  yes: true
  tagged: !!str 12
  quoted_bool: "1"
  word_bool: "yes"
mongodb:
  addrs: [a:1, b:2]
  words: one two  three
)";

// Gives each test a freshly read store. The environment stays out of it until the test calls
// SetAutomaticEnv, and overrides set in one test do not reach the next.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Write("procurat.yaml", kSample);
    ASSERT_FALSE(s_.ReadFile(path_));
  }
  TempDir dir_;
  std::string path_;
  Settings s_;
};

TEST_F(SettingsTest, KindTellsHowTheValueWasWritten) {
  struct Case {
    const char* key;
    Kind kind;
    const char* text;
  };
  // Quotes or a !!str tag make a value a String whatever it looks like, and the text stays as
  // written, so hex remains "0x10". Maps, sequences and null have a kind but no text. A path that
  // leads through a scalar, such as port.below, is simply absent.
  const Case cases[] = {
      {"sign-open.jinzhou", Kind::Bool, "true"},
      {"sign-open.huludao", Kind::String, "true"},
      {"convert_ratio.jinzhou", Kind::String, "0.5"},
      {"convert_ratio.huludao", Kind::Float, "0.5"},
      {"port", Kind::Integer, "7000"},
      {"numbers.hex", Kind::Integer, "0x10"},
      {"numbers.negative", Kind::Integer, "-3"},
      {"numbers.nothing", Kind::Null, ""},
      {"numbers.empty", Kind::String, ""},
      {"numbers.tagged", Kind::String, "12"},
      {"numbers.junk", Kind::String, "abc"},
      {"log", Kind::Map, ""},
      {"mongodb.addrs", Kind::Sequence, ""},
      {"missing", Kind::Absent, ""},
      {"log.missing", Kind::Absent, ""},
      {"port.below", Kind::Absent, ""},
  };
  for (const auto& c : cases) {
    Value v = s_.Get(c.key);
    EXPECT_EQ(v.kind, c.kind) << c.key;
    EXPECT_EQ(v.text, c.text) << c.key;
  }
}

TEST_F(SettingsTest, KeysAreCaseInsensitive) {
  EXPECT_EQ(s_.GetString("propServer.addr"), "127.0.0.1");
  EXPECT_EQ(s_.GetString("PROPSERVER.ADDR"), "127.0.0.1");
  EXPECT_EQ(s_.GetInt("propserver.port"), 9100);
}

TEST_F(SettingsTest, LenientTypedReads) {
  struct IntCase {
    const char* key;
    int64_t want;
  };
  // The getter never fails: what cannot be read as a number, a whole section included, gives 0.
  // Otherwise it converts, so 1.9 becomes 1, 0x10 becomes 16, "12.00" becomes 12 and true becomes
  // 1.
  const IntCase ints[] = {
      {"numbers.text", 12},  {"numbers.float", 1},     {"numbers.junk", 0},  {"numbers.hex", 16},
      {"numbers.zeros", 12}, {"numbers.negative", -3}, {"numbers.empty", 0}, {"numbers.nothing", 0},
      {"numbers.yes", 1},    {"missing", 0},           {"log", 0},           {"port", 7000},
  };
  for (const auto& c : ints) EXPECT_EQ(s_.GetInt(c.key), c.want) << c.key;

  struct BoolCase {
    const char* key;
    bool want;
  };
  // A number other than 0 counts as true, hence -3, and the words of a boolean setting work even
  // in quotes. Unreadable text gives false here, the opposite of what GetSwitch does with it.
  const BoolCase bools[] = {
      {"log.savefile", true},
      {"sign-open.huludao", true},
      {"numbers.quoted_bool", true},
      {"numbers.word_bool", true},
      {"numbers.junk", false},
      {"numbers.negative", true},
      {"missing", false},
      {"log", false},
  };
  for (const auto& c : bools) EXPECT_EQ(s_.GetBool(c.key), c.want) << c.key;

  EXPECT_DOUBLE_EQ(s_.GetFloat("convert_ratio.jinzhou"), 0.5);
  EXPECT_DOUBLE_EQ(s_.GetFloat("convert_ratio.huludao"), 0.5);
  EXPECT_DOUBLE_EQ(s_.GetFloat("port"), 7000);
  EXPECT_DOUBLE_EQ(s_.GetFloat("numbers.junk"), 0);

  EXPECT_EQ(s_.GetString("log.dir"), "/var/log/svc");
  EXPECT_EQ(s_.GetString("log.level"), "0");
  EXPECT_EQ(s_.GetString("log"), "");
  EXPECT_EQ(s_.GetString("sign-open.jinzhou"), "true");
  EXPECT_EQ(s_.GetString("missing"), "");
}

// A switch that guards a check is off only when it reads as a boolean false: a blank, a typo
// or a number other than 0 and 1 keeps the check on.
TEST(SettingsSwitchTest, OnUnlessPlainlyFalse) {
  struct Case {
    const char* yaml;  // the value of "s.k" as written in the file; nullptr: absent
    bool whenAbsent;
    bool on;
    bool readable;
  };
  // For each readable value that is present, whenAbsent is the opposite of the expected answer, so
  // a pass cannot come from the default. The rows with "~" and with empty quotes show that a blank
  // value is not an absent one: it turns the switch on even though the default is off. Only a
  // missing key follows the default, and it still counts as readable.
  const Case cases[] = {
      {"true", false, true, true},     {"false", true, false, true},
      {"\"true\"", false, true, true}, {"\"FALSE\"", true, false, true},
      {"yes", false, true, true},      {"No", true, false, true},
      {"ON", false, true, true},       {"off", true, false, true},
      {"1", false, true, true},        {"0", true, false, true},
      {"\"0\"", true, false, true},    {"", true, true, false},
      {"~", false, true, false},       {"\"\"", false, true, false},
      {"flase", true, true, false},    {"2", false, true, false},
      {"0.0", true, true, false},      {"[false]", true, true, false},
      {nullptr, true, true, true},     {nullptr, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml ? c.yaml : "(absent)");
    TempDir dir;
    Settings s;
    // An empty yaml text leaves "k:" with nothing after it, which YAML reads as null.
    std::string yaml = c.yaml ? std::string("s:\n  k: ") + c.yaml + "\n" : "other: 1\n";
    ASSERT_FALSE(s.ReadFile(dir.Write("c.yaml", yaml)));
    Settings::Switch got = s.GetSwitch("s.k", c.whenAbsent);
    EXPECT_EQ(got.on, c.on);
    EXPECT_EQ(got.readable, c.readable);
  }
  // From the environment, text like any other.
  TempDir dir;
  Settings s;
  ASSERT_FALSE(s.ReadFile(dir.Write("c.yaml", "s:\n  k: true\n")));
  s.SetAutomaticEnv(true);
  ScopedEnv off("S.K", "Off");
  EXPECT_FALSE(s.GetSwitch("s.k", true).on);
  // This replaces "Off" while both objects are in scope. The default is false, so the switch can
  // be on only because "nein" is unreadable.
  ScopedEnv junk("S.K", "nein");
  EXPECT_TRUE(s.GetSwitch("s.k", false).on);
}

TEST_F(SettingsTest, StringLists) {
  EXPECT_EQ(s_.GetStringList("mongodb.addrs"), (std::vector<std::string>{"a:1", "b:2"}));
  // A plain scalar is split at blanks, and the double blank in the sample yields no empty entry.
  EXPECT_EQ(s_.GetStringList("mongodb.words"), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_TRUE(s_.GetStringList("missing").empty());
  EXPECT_TRUE(s_.GetStringList("log").empty());
}

TEST_F(SettingsTest, EnvironmentOverridesTheFileWhenSwitchedOn) {
  // The variable's name is the key in capitals with its dots kept, so log.dir is looked up as
  // LOG.DIR.
  ScopedEnv runmode("RUNMODE", "release");
  ScopedEnv port("PORT", "8080");
  ScopedEnv dir("LOG.DIR", "/tmp/elsewhere");
  ScopedEnv addr("PROPSERVER.ADDR", "");        // empty counts as absent
  EXPECT_EQ(s_.GetString("runmode"), "debug");  // not switched on yet
  s_.SetAutomaticEnv(true);
  EXPECT_EQ(s_.GetString("runmode"), "release");
  // The file has an Integer here, but a value from the environment is always text; GetInt then
  // converts it.
  EXPECT_EQ(s_.Get("port").kind, Kind::String);
  EXPECT_EQ(s_.GetInt("port"), 8080);
  EXPECT_EQ(s_.GetString("log.dir"), "/tmp/elsewhere");
  EXPECT_EQ(s_.GetString("propServer.addr"), "127.0.0.1");
  {
    // A variable can supply a key that the file lacks, and the lookup is live: the key is gone
    // again once the variable is.
    ScopedEnv only("ONLYENV", "x");
    EXPECT_TRUE(s_.IsSet("onlyenv"));
  }
  EXPECT_FALSE(s_.IsSet("onlyenv"));
}

TEST_F(SettingsTest, OverrideWinsOverEnvironmentAndFile) {
  ScopedEnv port("PORT", "8080");
  s_.SetAutomaticEnv(true);
  // Three values compete for port: 7000 in the file, 8080 in the environment and 9001 here.
  s_.SetOverride("port", "9001");
  EXPECT_EQ(s_.GetInt("port"), 9001);
  EXPECT_EQ(s_.Get("port").kind, Kind::String);
  // Overrides fold case as lookups do, so the key is found in lower case.
  s_.SetOverride("Brand.Domain", "example.org");
  EXPECT_EQ(s_.GetString("brand.domain"), "example.org");
}

TEST_F(SettingsTest, SectionMembersWithKindsAndLayers) {
  EXPECT_FALSE(s_.Section("missing").has_value());
  EXPECT_FALSE(s_.Section("port").has_value());  // a scalar, not a section

  ScopedEnv file("LOG.FILE", "fromenv");
  ScopedEnv extra("LOG.EXTRA", "ignored");  // not a member the file has
  s_.SetAutomaticEnv(true);
  s_.SetOverride("log.level", "3");
  auto log = s_.Section("log");
  ASSERT_TRUE(log.has_value());
  // The four members are those in the file. LOG.EXTRA adds none, although the environment may
  // change the value of a member that exists, as it does for file.
  EXPECT_EQ(log->size(), 4u);
  EXPECT_EQ(log->at("dir").kind, Kind::String);
  EXPECT_EQ(log->at("file").text, "fromenv");
  EXPECT_EQ(log->at("level").text, "3");
  EXPECT_EQ(log->at("savefile").kind, Kind::Bool);

  auto mongo = s_.Section("mongodb");
  ASSERT_TRUE(mongo.has_value());
  EXPECT_EQ(mongo->at("addrs").kind, Kind::Sequence);

  // A section made by overrides alone.
  s_.SetOverride("brand.domain", "example.org");
  // Unlike the environment, overrides can bring a section into being.
  auto brand = s_.Section("brand");
  ASSERT_TRUE(brand.has_value());
  EXPECT_EQ(brand->at("domain").text, "example.org");
}

TEST_F(SettingsTest, SectionEntriesAreFlatAndSorted) {
  auto entries = s_.SectionEntries("propServer");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (std::pair<std::string, std::string>{"addr", "127.0.0.1"}));
  EXPECT_EQ(entries[1], (std::pair<std::string, std::string>{"port", "9100"}));
  auto mongo = s_.SectionEntries("mongodb");
  ASSERT_EQ(mongo.size(), 2u);
  // A sequence is flattened into one text, with its items in brackets and separated by blanks.
  EXPECT_EQ(mongo[0].second, "[a:1 b:2]");
  EXPECT_TRUE(s_.SectionEntries("missing").empty());
}

TEST(SettingsFileTest, FailedReadsLeaveNoValuesOrThePreviousOnes) {
  TempDir dir;
  Settings s;
  struct Case {
    const char* name;
    const char* content;  // nullptr: do not create the file
  };
  // Each row fails for a different reason: no such file, an extension that is not accepted, no
  // extension, broken syntax, and a document that is not a map. The JSON content would be valid
  // YAML, so it is the name that gets it refused.
  const Case bad[] = {
      {"missing.yaml", nullptr},    {"procurat.json", "{\"port\": 1}"},
      {"procurat", "port: 1"},      {"broken.yaml", "port: [1, 2\nlog: {"},
      {"scalar.yaml", "just text"},
  };
  for (const auto& c : bad) {
    std::string path = c.content ? dir.Write(c.name, c.content) : dir.File(c.name);
    EXPECT_TRUE(s.ReadFile(path)) << c.name;
    // The path is remembered even when reading fails.
    EXPECT_EQ(s.ConfigFileUsed(), path);
    EXPECT_FALSE(s.IsSet("port")) << c.name;
  }

  std::string good = dir.Write("good.yml", "port: 1\n");
  ASSERT_FALSE(s.ReadFile(good));
  EXPECT_EQ(s.GetInt("port"), 1);
  dir.Write("good.yml", "port: [1, 2\n");
  EXPECT_TRUE(s.ReadFile(good));
  EXPECT_EQ(s.GetInt("port"), 1);  // a half-written file keeps the values read before
  dir.Write("good.yml", "port: 2\n");
  ASSERT_FALSE(s.ReadFile(good));
  EXPECT_EQ(s.GetInt("port"), 2);

  // A reload meets a file rewritten in place empty between truncation and write.
  dir.Write("good.yml", "");
  // The second argument makes an empty file an error, so the reload keeps port at 2. Without it,
  // as with empty.yaml below, an empty file is valid and clears the values.
  EXPECT_TRUE(s.ReadFile(good, true));
  EXPECT_EQ(s.GetInt("port"), 2);

  std::string empty = dir.Write("empty.yaml", "");
  ASSERT_FALSE(s.ReadFile(empty));
  EXPECT_FALSE(s.IsSet("port"));
}

// A reload's check sees the new values (with the environment and overrides) before anyone
// else; refused, they never reach the store.
TEST(SettingsFileTest, RefusedValuesNeverReachTheStore) {
  TempDir dir;
  Settings s;
  // Set before the reads so that the candidate handed to the check can be seen to include
  // overrides.
  s.SetOverride("brand.domain", "example.org");
  std::string path = dir.Write("c.yaml", "port: 1\nlog:\n  level: 2\n");
  ASSERT_FALSE(s.ReadFile(path));
  dir.Write("c.yaml", "port: 2\nlog:\n  level: high\n");
  std::string seen;
  // The check runs on a separate Settings object, and the Error it returns becomes the result of
  // ReadFile.
  Error e = s.ReadFile(path, true, [&](const Settings& candidate) {
    seen = candidate.GetString("port") + " " + candidate.GetString("log.level") + " " +
           candidate.GetString("brand.domain");
    return Error("log.level does not read");
  });
  EXPECT_EQ(e.Text(), "log.level does not read");
  EXPECT_EQ(seen, "2 high example.org");
  // Nothing of the refused file got in, not even port, which was itself valid.
  EXPECT_EQ(s.GetInt("port"), 1);
  EXPECT_EQ(s.GetInt("log.level"), 2);

  // An empty Error accepts the file. It is the same file as before, so "high" now enters the
  // store: ReadFile has no opinion of its own on the value.
  ASSERT_FALSE(s.ReadFile(path, true, [](const Settings&) { return Error(); }));
  EXPECT_EQ(s.GetInt("port"), 2);
  // Every key of the file as written, sections before their members.
  std::vector<std::string> keys;
  // Only the file's keys are listed; the override brand.domain is missing from the result. A
  // section appears as an entry with empty text.
  for (const auto& [k, v] : s.FileEntries()) keys.push_back(k + "=" + v.text);
  EXPECT_EQ(keys, (std::vector<std::string>{"port=2", "log=", "log.level=high"}));
}

// What start-up puts into the store is what the other threads read from it.
TEST(SettingsFileTest, GlobalIsOneStore) {
  TempDir dir;
  std::string path = dir.Write("procurat.yaml", "port: 7100\n");
  ASSERT_FALSE(Global().ReadFile(path));
  Global().SetOverride("store.probe", "set at start");
  int64_t port = 0;
  std::string probe, used;
  // Joining at once makes it safe for the thread to write to the locals, and for the checks below
  // to read them without a lock.
  std::thread([&] {
    port = Global().GetInt("port");
    probe = Global().GetString("store.probe");
    used = Global().ConfigFileUsed();
  }).join();
  EXPECT_EQ(port, 7100);
  EXPECT_EQ(probe, "set at start");
  EXPECT_EQ(used, path);
}

}  // namespace
}  // namespace procurat::config
