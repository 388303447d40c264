// The configuration check: what it calls an error (start-up stops, a reload is refused), what a
// warning, and what it lets pass.
#include "shell/config_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/settings.h"
#include "support/env_and_counter.h"
#include "support/temp_dir.h"

namespace procurat::shell {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// "E key" for an error, "W key" for a warning, sorted.
std::vector<std::string> Problems(const std::string& yaml, std::string* texts = nullptr) {
  // The YAML goes through a real file and ReadFile, with the environment switched on as a second
  // source. A variable such as PORT set around the test run would therefore take part in the cases
  // too.
  TempDir dir;
  config::Settings s;
  s.SetAutomaticEnv(true);
  // A false error means the file was read, so a typing slip in a case fails here instead of
  // passing as "no problems". EXPECT is used because ASSERT cannot leave a function that returns a
  // value.
  EXPECT_FALSE(s.ReadFile(dir.Write("c.yaml", yaml))) << yaml;
  std::vector<std::string> out;
  for (const auto& p : CheckConfiguration(s)) {
    out.push_back((p.error ? "E " : "W ") + p.key);
    // Texts are appended in the order CheckConfiguration reports them, before the sort below, so
    // they need not line up with the returned list.
    if (texts) *texts += FormatProblem(p) + "\n";
  }
  // Sorting frees the expected lists from the order of the checks, but they must themselves be
  // written in byte order: errors before warnings, "E http.read_timeout" before "E http.timeout".
  // Duplicates stay, so two findings on one key need two entries.
  std::sort(out.begin(), out.end());
  return out;
}

using List = std::vector<std::string>;

TEST(ConfigCheckTest, ValuesThatDoNotReadAsTheirTypeAreErrors) {
  struct Case {
    const char* yaml;
    List want;
  };
  // An empty list means neither error nor warning. Lenient spellings pass: "0x1f90" is 8080, and
  // 12.0 reads as a whole number where 1.5 does not. The time limits compare seconds with
  // milliseconds: propServer.timeout 11 fails on the default margin but passes with 11000, so
  // equality is enough. With 40 and 40000 the margin fits, yet the time-out itself is refused.
  const Case cases[] = {
      {"port: 7000\nlog: {level: 2, savefile: yes}\nhttp: {timeout: 2.5}\n", {}},
      {"port: \"0x1f90\"\nmysqlext: {maxopen: '20', maxidle: 1_000, readtimeout: 12.0}\n", {}},
      {"port: abc\n", {"E port"}},
      {"port: 70000\n", {"E port"}},
      {"patron: {port: -1}\n", {"E patron.port"}},
      {"mysqlext: {maxopen: ten}\n", {"E mysqlext.maxopen"}},
      {"mysqlclub: {readtimeout: 1.5}\n", {"E mysqlclub.readtimeout"}},
      {"mysqllog: {maxidle: true}\n", {"E mysqllog.maxidle"}},
      {"http: {timeout: soon, read_timeout: .inf}\n", {"E http.read_timeout", "E http.timeout"}},
      {"log: {savefile: maybe}\n", {"E log.savefile"}},
      {"log: {dir: [a, b]}\n", {"E log.dir"}},
      {"log: 3\n", {"E log"}},
      {"runmode: Release\n", {"E runmode"}},
      {"migration: {sync_wait: sometimes, claim_lease_ms: 1.5s}\n",
       {"E migration.claim_lease_ms", "E migration.sync_wait"}},
      {"propServer: {pack_mix_table: ab, unpack_mix_table: cd}\n", {"E propserver"}},
      {"admin: {addr: nowhere}\n", {"E admin.addr"}},
      {"admin: {addr: \":9090\"}\n", {"E admin.addr"}},
      {"admin: {addr: \"10.1.2.3:9090\", token: t}\n", {}},
      {"admin: {addr: \"127.0.0.1:9090\"}\n", {}},
      // A statement time-out of 0 waits for ever.
      {"mysqlext: {readtimeout: 0, writetimeout: 0}\nmysqlclub: {readtimeout: 3}\n",
       {"W mysqlext.readtimeout", "W mysqlext.writetimeout"}},
      {"testprop: {enabled: perhaps}\n", {"E testprop.enabled"}},
      {"convert_card: {anshan: abc}\n", {"E convert_card.anshan"}},
      // A club call must end within the claim lease renewed before it; an operator's verdict
      // must wait out a prop answer on its way.
      {"http: {timeout: 30}\n", {"E http.timeout"}},
      {"migration: {claim_lease_ms: 10000}\n", {"E http.timeout"}},
      {"http: {timeout: 2}\npropServer: {timeout: 1}\nmigration: {claim_lease_ms: 3000}\n", {}},
      {"propServer: {timeout: 11}\n", {"E migration.resolve_margin_ms"}},
      {"propServer: {timeout: 11}\nmigration: {resolve_margin_ms: 11000}\n", {}},
      {"propServer: {timeout: 40}\nmigration: {resolve_margin_ms: 40000}\n",
       {"E propServer.timeout"}},
      // Left blank: unset, the default applies.
      {"mysqlext: {maxopen: , addr: }\nlog: {savefile: \"\"}\ntestprop: {enabled: }\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Problems(c.yaml), c.want) << c.yaml;
}

// A switch that guards a check is treated more mildly than log.savefile, where an unreadable
// boolean is an error: start-up goes on, because the check simply stays on. A blank value is
// reported here too, unlike a blank testprop.enabled, which passes silently.
TEST(ConfigCheckTest, SwitchesOfChecksThatDoNotReadStayOnWithAWarning) {
  struct Case {
    const char* yaml;
    List want;
  };
  const Case cases[] = {
      {"auth: {verify_token: off}\nsign-open: {jinzhou: \"true\", faku: No}\n", {}},
      {"auth: {verify_token: }\n", {"W auth.verify_token"}},
      {"auth: {verify_token: flase}\n", {"W auth.verify_token"}},
      {"sign-open: {jinzhou: maybe, faku: , panjin: [true]}\n",
       {"W sign-open.faku", "W sign-open.jinzhou", "W sign-open.panjin"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Problems(c.yaml), c.want) << c.yaml;
  std::string texts;
  // The whole text is compared, so this also pins that the misspelt value gives exactly one line,
  // with the value quoted back.
  Problems("auth: {verify_token: flase}\n", &texts);
  EXPECT_EQ(texts,
            "warning: auth.verify_token: \"flase\" is not a boolean: the check stays on (write "
            "true or false)\n");
}

// The presence of a mysql_ section for the channel is what makes its two ratios matter: a missing,
// blank, infinite or non-positive one is then a warning. Text that is no number remains an error.
TEST(ConfigCheckTest, PartnerRegionsNeedUsableRatios) {
  struct Case {
    const char* yaml;
    List want;
  };
  // The unquoted 0.5 yields two warnings on the same key: one because it is cut to 0, one because
  // the resulting 0 is not above 0. The quoted "-1" loses nothing in reading and yields just the
  // second kind.
  const Case cases[] = {
      {"mysql_jinzhou: {db: x}\nconvert_card: {jinzhou: \"1.5\"}\nconvert_ratio: {jinzhou: 2}\n",
       {}},
      {"mysql_jinzhou: {db: x}\n", {"W convert_card.jinzhou", "W convert_ratio.jinzhou"}},
      // Unquoted 0.5 is cut to 0; "0" and a negative ratio are not above 0.
      {"mysql_faku: {db: x}\nconvert_card: {faku: 0.5}\nconvert_ratio: {faku: \"-1\"}\n",
       {"W convert_card.faku", "W convert_card.faku", "W convert_ratio.faku"}},
      {"mysql_faku: {db: x}\nconvert_card: {faku: \"Inf\"}\nconvert_ratio: {faku: \"\"}\n",
       {"W convert_card.faku", "W convert_ratio.faku"}},
      // No partner database: nothing to grant, nothing to say; text is still no number.
      {"convert_card: {jinzhou: \"0\"}\n", {}},
      {"mysql_jinzhou: {db: x}\nconvert_card: {jinzhou: x1}\nconvert_ratio: {jinzhou: \"1\"}\n",
       {"E convert_card.jinzhou"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Problems(c.yaml), c.want) << c.yaml;
  // Both lines for convert_card.faku are looked up separately, so their order is left open.
  std::string texts;
  Problems("mysql_faku: {db: x}\nconvert_card: {faku: 0.5}\nconvert_ratio: {faku: \"1\"}\n",
           &texts);
  EXPECT_NE(texts.find("warning: convert_card.faku: 0.5 written without quotes is cut to 0: write "
                       "\"0.5\""),
            std::string::npos)
      << texts;
  EXPECT_NE(texts.find("warning: convert_card.faku: 0 is not above 0: room cards of channel faku "
                       "are not granted (answered 120 兑换比例错误)"),
            std::string::npos)
      << texts;
}

TEST(ConfigCheckTest, UnknownKeysAreWarnedAboutWithTheNearestKnownOne) {
  struct Case {
    const char* yaml;
    List want;
    // A fragment that must occur in the collected texts. An empty one is found in every string, so
    // it checks nothing.
    const char* says;
  };
  // An unknown section is reported once, not per key: mysql_jinzou holds db and addr but gives one
  // warning. In a known section the unknown key itself is named. The fragment ending in a line
  // break right after "ignored" pins that a name far from all known ones gets no suggestion.
  const Case cases[] = {
      {"logg: {level: 1}\n", {"W logg"}, "warning: logg: unknown key, ignored (did you mean log?)"},
      {"log: {levle: 1}\n", {"W log.levle"}, "(did you mean log.level?)"},
      {"auth: {verify_tokens: false}\n",
       {"W auth.verify_tokens"},
       "(did you mean auth.verify_token?)"},
      {"mysql_jinzou: {db: x, addr: y}\n", {"W mysql_jinzou"}, "(did you mean mysql_jinzhou?)"},
      {"mysqlext: {max_open: 3}\n", {"W mysqlext.max_open"}, "(did you mean mysqlext.maxopen?)"},
      {"sign_open: {jinzhou: true}\n", {"W sign_open"}, "(did you mean sign-open?)"},
      {"sign-key: {jinzhou: {a: 1}}\n", {"E sign-key.jinzhou", "W sign-key.jinzhou.a"}, ""},
      {"completely_different: 1\n", {"W completely_different"}, "unknown key, ignored\n"},
      // Back-ends this service does not include: understood and ignored.
      {"mongodb: {addrs: [a], x: {y: 1}}\nbadwordsurl: u\nalilog: {endpoint: e}\n", {}, ""},
  };
  for (const auto& c : cases) {
    std::string texts;
    EXPECT_EQ(Problems(c.yaml, &texts), c.want) << c.yaml;
    EXPECT_NE(texts.find(c.says), std::string::npos) << texts;
  }
}

// Variable names are the upper-case keys with their dots and dashes kept. The file sets none of
// the three keys, so a variable alone is enough to bring a key under the check.
TEST(ConfigCheckTest, TheEnvironmentIsCheckedLikeTheFile) {
  ScopedEnv port("PORT", "abc");
  ScopedEnv pool("MYSQLEXT.MAXOPEN", "x");
  ScopedEnv sign("SIGN-OPEN.HULUDAO", "sometimes");
  EXPECT_EQ(Problems("mysqlext: {db: x}\n"),
            (List{"E mysqlext.maxopen", "E port", "W sign-open.huludao"}));
}

TEST(ConfigCheckTest, KnownKeys) {
  // Case is ignored, a section name alone counts as known, and sign-open and convert_card take any
  // channel name beneath them.
  for (const char* k : {"port", "log", "log.level", "propserver.pack_mix_table", "mysqlext",
                        "mysql_faku.maxidle", "sign-open", "sign-open.anychannel", "convert_card.x",
                        "testprop.enabled", "Auth.Verify_Token"}) {
    EXPECT_TRUE(KnownKey(k)) << k;
  }
  // The free channel name covers one level, so sign-open.a.b is unknown. mongodb is unknown here
  // as well, although CheckConfiguration passes over it without a warning.
  for (const char* k : {"ports", "log.levels", "mysql_nowhere", "mysql_faku.maxopens",
                        "sign-open.a.b", "mongodb", "testprop.on"}) {
    EXPECT_FALSE(KnownKey(k)) << k;
  }
}

}  // namespace
}  // namespace procurat::shell
