// The files operators and client developers read, checked against the code: the example
// configuration against the settings the sources read, the route documentation against the
// router's table, the systemd unit against systemd's own checker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api/handlers/router.h"
#include "config/settings.h"
#include "shell/config_check.h"
#include "support/support.h"
#include "web/context.h"

namespace procurat {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::SourcePath;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// --- settings read by the sources ----------------------------------------------------------

// The keys the sources read, lower case; "{}" stands for a name the program fills in (a
// channel, a region). Read from every source file that uses the settings store:
//   - the first argument of a settings call: Get*("k"), IsSet("k"), Section*("k"), the
//     local helper setting("k", ...), also Get(fmt::format("k.{}", ...));
//   - members decoded from a section: Section("s") ... DecodeField(..., "k", ...);
//   - fields of the database sections: Get*(tag + ".k") with the sections named in
//     Register("s") and "mysql_" + <region>;
//   - any other literal "s.k" whose section s is one of the above (keys kept in constants).
struct ReadKeys {
  std::set<std::string> keys;
  std::set<std::string> poolSections;
  std::set<std::string> poolFields;
};

ReadKeys ScanSources() {
  static const std::regex call(
      R"re(\b(?:Get\w*|IsSet|Section\w*|setting)\(\s*(?:fmt::format\(\s*)?"([A-Za-z_][\w.{}-]*)")re");
  static const std::regex section(R"re(\bSection\(\s*"([\w-]+)"\))re");
  static const std::regex decodeField(R"re(\bDecodeField\([^,]+,\s*"([\w-]+)")re");
  static const std::regex poolField(R"re(\bGet\w*\(\s*\w+\s*\+\s*"\.([\w-]+)"\))re");
  static const std::regex registered(R"re(\bRegister\(\s*"([\w-]+)"\))re");
  static const std::regex regionPool(R"re("(mysql_)"\s*\+)re");
  static const std::regex dotted(R"re("([A-Za-z_][\w-]*)\.([A-Za-z_][\w-]*)")re");
  ReadKeys r;
  std::vector<std::string> lines;  // lines with a string literal, of the files that read settings
  for (const auto& e : fs::recursive_directory_iterator(SourcePath("src"))) {
    std::string ext = e.path().extension();
    if (ext != ".cpp" && ext != ".h") continue;
    std::string text = ReadFile(e.path());
    if (text.find("\"config/settings.h\"") == std::string::npos &&
        text.find("\"config/decode.h\"") == std::string::npos)
      continue;
    std::string decodedSection;
    for (const std::string& line : Lines(text)) {
      if (line.find('"') == std::string::npos) continue;
      lines.push_back(line);
      auto each = [&](const std::regex& re, auto&& f) {
        for (std::sregex_iterator it(line.begin(), line.end(), re), end; it != end; ++it) f(*it);
      };
      each(call, [&](const std::smatch& m) { r.keys.insert(Lower(m[1])); });
      each(section, [&](const std::smatch& m) { decodedSection = Lower(m[1]); });
      each(decodeField, [&](const std::smatch& m) {
        if (!decodedSection.empty()) r.keys.insert(decodedSection + "." + Lower(m[1]));
      });
      each(poolField, [&](const std::smatch& m) { r.poolFields.insert(Lower(m[1])); });
      each(registered, [&](const std::smatch& m) { r.poolSections.insert(Lower(m[1])); });
      each(regionPool, [&](const std::smatch& m) { r.poolSections.insert(Lower(m[1]) + "{}"); });
    }
  }
  std::set<std::string> sections;
  for (const auto& k : r.keys) sections.insert(k.substr(0, k.find('.')));
  for (const auto& line : lines) {
    for (std::sregex_iterator it(line.begin(), line.end(), dotted), end; it != end; ++it) {
      if (sections.count(Lower((*it)[1]))) r.keys.insert(Lower((*it)[1]) + "." + Lower((*it)[2]));
    }
  }
  return r;
}

// --- keys listed by the example ------------------------------------------------------------

// Every key of the example file, lower case, with its line: the keys set and the keys shown
// commented out ("# key: value", "  # key: value"), nested by indentation of two blanks. In
// a comment, a value of several words is prose ("# note: explains ..."), not a key.
std::map<std::string, int> ExampleKeys(const std::string& text) {
  static const std::regex keyLine(R"re(^( *)(# ?)?( *)([A-Za-z_][\w-]*):( .*)?$)re");
  static const std::regex commentedValue(R"re(^ *("[^"]*"|\[.*\]|\{.*\}|[^ #]+)?( +#.*)? *$)re");
  std::map<std::string, int> keys;
  std::vector<std::string> path;
  int n = 0;
  for (const std::string& line : Lines(text)) {
    ++n;
    std::smatch m;
    if (!std::regex_match(line, m, keyLine)) continue;
    if (m[2].matched && !std::regex_match(m[5].str(), commentedValue)) continue;
    size_t depth = (m[1].length() + m[3].length()) / 2;
    if (depth > path.size()) continue;  // prose that happens to look like a key
    path.resize(depth);
    path.push_back(Lower(m[4]));
    std::string key;
    for (const auto& p : path) key += (key.empty() ? "" : ".") + p;
    keys.emplace(key, n);
  }
  return keys;
}

// Whether `key` matches `pattern`, where a "{}" segment of the pattern matches any segment.
bool Matches(const std::string& pattern, const std::string& key) {
  std::string re = std::regex_replace(pattern, std::regex(R"([.\-])"), R"(\$&)");
  re = std::regex_replace(re, std::regex(R"(\{\})"), "[a-z0-9_-]+");
  return std::regex_match(key, std::regex(re));
}

// Keys an existing file may hold for back-ends this service does not include; listed in the
// example so that operators know they are understood and ignored.
const char* const kIgnoredSections[] = {"mongodb", "alilog", "badwordsurl"};

TEST(ExampleConfiguration, ListsEveryKeyTheCodeReadsAndNoOther) {
  ReadKeys read = ScanSources();
  // The scan itself must keep finding the reads of every kind, or the check below is empty.
  for (const char* k :
       {"runmode", "port", "log.level", "propserver.pack_mix_table", "patron.auth_key",
        "sign-open.{}", "club_api.test_addrs", "testprop.enabled"}) {
    EXPECT_TRUE(read.keys.count(k)) << "the source scan no longer finds " << k;
  }
  EXPECT_THAT(read.poolSections, testing::IsSupersetOf({"mysqlext", "mysql_{}"}));
  EXPECT_THAT(read.poolFields, testing::IsSupersetOf({"addr", "maxidle"}));

  std::string path = SourcePath("config/procurat.example.yaml");
  std::map<std::string, int> listed = ExampleKeys(ReadFile(path));
  ASSERT_FALSE(listed.empty()) << path;
  auto isListed = [&](const std::string& key) {
    for (const auto& [k, line] : listed) {
      if (Matches(key, k)) return true;
    }
    return false;
  };
  for (const auto& key : read.keys) {
    EXPECT_TRUE(isListed(key)) << path << " does not list \"" << key << "\", which the code reads";
  }
  for (const auto& section : read.poolSections) {
    EXPECT_TRUE(isListed(section)) << path << " has no database section " << section;
  }
  for (const auto& field : read.poolFields) {
    bool any = false;
    for (const auto& section : read.poolSections) any = any || isListed(section + "." + field);
    EXPECT_TRUE(any) << path << ": no database section lists \"" << field << "\"";
  }

  // The other way round: a key the code does not read (any more) must not be offered.
  for (const auto& [key, line] : listed) {
    bool known = false;
    for (const auto& k : read.keys) {
      known = known || Matches(k, key) || k.starts_with(key + ".");
    }
    for (const auto& s : read.poolSections) {
      known = known || Matches(s, key);
      for (const auto& f : read.poolFields) known = known || Matches(s + "." + f, key);
    }
    for (const char* s : kIgnoredSections) {
      known = known || key == s || key.starts_with(std::string(s) + ".");
    }
    EXPECT_TRUE(known) << path << ":" << line << ": \"" << key << "\" is not read by the code";
  }
}

// The configuration check knows every key the code reads and the example lists (or it would
// call them unknown), and finds nothing to say about the example itself.
TEST(ExampleConfiguration, TheCheckKnowsEveryKeyAndPassesTheExample) {
  auto concrete = [](std::string key) {
    for (size_t at; (at = key.find("{}")) != std::string::npos;) key.replace(at, 2, "jinzhou");
    return key;
  };
  ReadKeys read = ScanSources();
  for (const auto& key : read.keys) {
    EXPECT_TRUE(shell::KnownKey(concrete(key))) << "the check does not know \"" << key << "\"";
  }
  for (const auto& section : read.poolSections) {
    for (const auto& field : read.poolFields) {
      std::string key = concrete(section) + "." + field;
      EXPECT_TRUE(shell::KnownKey(key)) << "the check does not know \"" << key << "\"";
    }
  }
  std::string path = SourcePath("config/procurat.example.yaml");
  for (const auto& [key, line] : ExampleKeys(ReadFile(path))) {
    bool ignored = false;
    for (const char* s : kIgnoredSections) {
      ignored = ignored || key == s || key.starts_with(std::string(s) + ".");
    }
    EXPECT_TRUE(ignored || shell::KnownKey(key)) << path << ":" << line << ": " << key;
  }

  config::Settings example;
  ASSERT_FALSE(example.ReadFile(path));
  for (const auto& p : shell::CheckConfiguration(example)) {
    ADD_FAILURE() << path << ": " << shell::FormatProblem(p);
  }
}

TEST(ExampleConfiguration, KeyScanTable) {
  struct Case {
    const char* text;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"a: 1\nb:\n  c: x  # note\n  d: [1]\n", {"a", "b", "b.c", "b.d"}},
      {"s:\n  k: 1\n  # hidden: 2\n# t:\n#   u: 3\n", {"s", "s.k", "s.hidden", "t", "t.u"}},
      {"# Where it comes from: a file\n#   - once: at start\nk: 1\n", {"k"}},
      {"# prose:\n#       deep: indented prose\n", {"prose"}},
      {"# true: lines go to the files\n# k: \"a b\"  # c\n# m: {a: 1, b: 2}\n", {"k", "m"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& [k, line] : ExampleKeys(c.text)) got.push_back(k);
    std::vector<std::string> want = c.keys;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.text;
  }
  EXPECT_TRUE(Matches("sign-key.{}", "sign-key.jinzhou"));
  EXPECT_FALSE(Matches("sign-key.{}", "sign-key"));
  EXPECT_FALSE(Matches("log.dir", "logxdir"));
  EXPECT_TRUE(Matches("mysql_{}", "mysql_huludao"));
}

// --- route documentation -------------------------------------------------------------------

TEST(RouteDocumentation, DescribesTheRouterTableWithAnExampleEach) {
  std::string path = SourcePath("docs/api.md");
  std::string doc = ReadFile(path);
  ASSERT_FALSE(doc.empty()) << path;
  // Each route's section: its heading, then "`POST <pattern>` (player route|open route)".
  static const std::regex routeLine(
      R"re(^`POST (/new_procuration/(\w+)/\S+)` \((player|open) route\))re");
  struct Section {
    std::string pattern, name, kind, text;
  };
  std::vector<Section> sections;
  bool inSection = false;  // a section ends at the next heading
  for (const std::string& line : Lines(doc)) {
    std::smatch m;
    if (line.starts_with("#")) inSection = false;
    if (std::regex_match(line, m, routeLine)) {
      sections.push_back({m[1], m[2], m[3], ""});
      inSection = true;
    } else if (inSection) {
      sections.back().text += line + "\n";
    }
  }

  config::Global().SetOverride("runmode", "release");
  config::Global().SetOverride("testprop.enabled", "true");  // documented with its switch
  auto router = api::New("procurat");
  auto routes = router->Routes();
  ASSERT_EQ(sections.size(), routes.size()) << path << " documents another number of routes";
  for (size_t i = 0; i < routes.size(); ++i) {
    const Section& s = sections[i];
    EXPECT_EQ(s.pattern, routes[i]->pattern) << path << ": route " << i + 1;
    EXPECT_EQ(s.kind, routes[i]->middlewares.empty() ? "open" : "player") << s.pattern;
    EXPECT_THAT(s.text, testing::HasSubstr("curl -s -X POST $P/" + s.name + "/"))
        << s.pattern << ": no curl example";
    EXPECT_THAT(s.text, testing::HasSubstr("```json\n{\"status\":")) << s.pattern << ": no answer";
    if (s.kind == "player") {
      EXPECT_THAT(s.text, testing::HasSubstr("-d token="))
          << s.pattern << ": example without token";
      EXPECT_THAT(s.text, testing::HasSubstr("`uese_id was error`")) << s.pattern;
    }
  }
}

// --- systemd unit --------------------------------------------------------------------------

TEST(SystemdUnit, IsSandboxedAndAcceptedBySystemd) {
  std::string unit = ReadFile(SourcePath("deploy/procurat.service"));
  ASSERT_FALSE(unit.empty());
  // What an operator relies on when installing it.
  for (const char* directive :
       {"User=procurat", "NoNewPrivileges=yes", "ProtectSystem=strict", "ProtectHome=yes",
        "PrivateTmp=yes", "Restart=on-failure", "CapabilityBoundingSet=\n",
        "Environment=RUNMODE=release\n",
        "ExecStart=/usr/local/bin/procurat procurat --config /etc/procurat/procurat.yaml\n",
        // A reload checks the file first and then signals the running service.
        "ExecReload=/usr/local/bin/procurat check-config --config /etc/procurat/procurat.yaml\n"
        "ExecReload=/bin/kill -HUP $MAINPID\n"}) {
    EXPECT_THAT(unit, testing::HasSubstr(directive));
  }

  const char* const analyzers[] = {"/usr/bin/systemd-analyze", "/bin/systemd-analyze"};
  std::string analyze;
  for (const char* a : analyzers) {
    if (fs::exists(a)) analyze = a;
  }
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed";
  // verify also wants the program to exist: point the copy at the one just built.
  std::string dir = testsupport::MakeTempDir("procurat-unit");
  std::string copy = std::regex_replace(unit, std::regex("(Exec\\w+)=/usr/local/bin/procurat "),
                                        "$1=" + testsupport::BinaryPath("procurat") + " ");
  ASSERT_TRUE(testsupport::WriteFile(dir + "/procurat.service", copy));
  testsupport::SpawnProcess p({.program = analyze, .args = {"verify", dir + "/procurat.service"}});
  auto status = p.Wait(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << p.Stdout() << p.Stderr();
  // Unknown or misspelt keys are only warned about; they must not slip through either.
  EXPECT_EQ(p.Stdout() + p.Stderr(), "");
}

}  // namespace
}  // namespace procurat
