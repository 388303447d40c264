/*
 * Checks the text a metrics registry writes for a scraper, from the escaping of single values up
 * to a complete exposition. A test registers families on a Registry of its own, reaches a child
 * through With and its label values, changes it, and compares lines of Expose. As no registry is
 * shared, the tests can run in any order. The last test hands the output to promtool and is
 * skipped where that program is not installed.
 */
#include "obs/metrics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace procurat::metrics {
namespace {

// The appended line feed ties the match to the end of a line, so "t_open 3" is not found in
// "t_open 30". The start is not tied.
bool Has(const std::string& text, const std::string& line) {
  return text.find(line + "\n") != std::string::npos;
}

TEST(MetricsText, EscapesLabelValuesAndHelp) {
  struct Case {
    std::string in, label, help;
  };
  // Label values stand between quotes in the output, so a quote must be escaped there but not in
  // HELP text. Backslashes are doubled in both, which keeps a literal backslash followed by n
  // apart from an escaped line feed.
  const Case cases[] = {
      {"plain", "plain", "plain"},
      {R"(back\slash)", R"(back\\slash)", R"(back\\slash)"},
      {"say \"hi\"", R"(say \"hi\")", "say \"hi\""},  // quotes stay as they are in HELP
      {"two\nlines", R"(two\nlines)", R"(two\nlines)"},
      {"\\n is not a line feed", R"(\\n is not a line feed)", R"(\\n is not a line feed)"},
      {"中文", "中文", "中文"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeLabelValue(c.in), c.label) << c.in;
    EXPECT_EQ(EscapeHelp(c.in), c.help) << c.in;
  }
}

TEST(MetricsText, Values) {
  struct Case {
    double v;
    const char* text;
  };
  // Whole numbers are written without a fraction, and 2^53 keeps all its digits instead of turning
  // into an exponent as 1e21 does.
  const Case cases[] = {
      {0, "0"},
      {3, "3"},
      {0.1, "0.1"},
      {0.0025, "0.0025"},
      {1e21, "1e+21"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
      {9007199254740992.0, "9007199254740992"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.v), c.text);
}

// Children with equal label values are one child: 2 + 1 gives 3 for /b. They are written in sorted
// order, so /a comes first although /b was made first.
TEST(MetricsRegistry, LabelledCountersAndGauges) {
  Registry r;
  auto& req = r.AddCounter("t_requests_total", "Requests.", {"route", "status"});
  req.With({"/b", "200"}).Inc(2);
  req.With({"/a", "404"}).Inc();
  req.With({"/b", "200"}).Inc();
  auto& g = r.AddGauge("t_open", "Open.");
  g.With({}).Set(5);
  g.With({}).Add(-2);
  // Registering the same counter again hands back the existing family, whereas the same name with
  // another type throws.
  EXPECT_EQ(&r.AddCounter("t_requests_total", "again", {"route", "status"}), &req);
  EXPECT_THROW(r.AddGauge("t_requests_total", "other type"), std::logic_error);

  std::string text = r.Expose();
  EXPECT_NE(text.find("# HELP t_requests_total Requests.\n# TYPE t_requests_total counter\n"
                      "t_requests_total{route=\"/a\",status=\"404\"} 1\n"
                      "t_requests_total{route=\"/b\",status=\"200\"} 3\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(Has(text, "# TYPE t_open gauge")) << text;
  EXPECT_TRUE(Has(text, "t_open 3")) << text;
}

// "le" is refused because a histogram writes its bucket bounds under that label, and bounds must
// ascend. Colons are allowed in metric names, and a label may start with a single underscore but
// not with two.
TEST(MetricsRegistry, RefusesInvalidNames) {
  Registry r;
  EXPECT_THROW(r.AddCounter("1abc_total", "h"), std::logic_error);
  EXPECT_THROW(r.AddCounter("a-b_total", "h"), std::logic_error);
  EXPECT_THROW(r.AddCounter("ok_total", "h", {"bad-label"}), std::logic_error);
  EXPECT_THROW(r.AddCounter("ok2_total", "h", {"__reserved"}), std::logic_error);
  EXPECT_THROW(r.AddHistogram("h_seconds", "h", {"le"}), std::logic_error);
  EXPECT_THROW(r.AddHistogram("h2_seconds", "h", {}, {1, 0.5}), std::logic_error);
  EXPECT_NO_THROW(r.AddCounter("ns:ok_total", "h", {"_x1"}));
}

TEST(MetricsRegistry, HistogramBucketsAreCumulativeWithInf) {
  Registry r;
  auto& h = r.AddHistogram("t_latency_seconds", "Latency.", {"route"}, {0.25, 1, 4});
  // On a bound counts in that bucket ("less or equal"); above every bound only in +Inf.
  for (double v : {0.125, 0.25, 0.5, 1.0, 8.0, 64.0}) h.With({"/x"}).Observe(v);
  h.With({"/y"});  // created, never observed
  // NaN is not less than or equal to any bound, so it is counted only in +Inf.
  h.With({"/nan"}).Observe(std::nan(""));

  std::string text = r.Expose();
  const char* want[] = {
      "# TYPE t_latency_seconds histogram",
      "t_latency_seconds_bucket{route=\"/x\",le=\"0.25\"} 2",
      "t_latency_seconds_bucket{route=\"/x\",le=\"1\"} 4",
      "t_latency_seconds_bucket{route=\"/x\",le=\"4\"} 4",
      "t_latency_seconds_bucket{route=\"/x\",le=\"+Inf\"} 6",
      "t_latency_seconds_sum{route=\"/x\"} 73.875",
      "t_latency_seconds_count{route=\"/x\"} 6",
      "t_latency_seconds_bucket{route=\"/y\",le=\"+Inf\"} 0",
      "t_latency_seconds_count{route=\"/y\"} 0",
      "t_latency_seconds_bucket{route=\"/nan\",le=\"0.25\"} 0",
      "t_latency_seconds_bucket{route=\"/nan\",le=\"4\"} 0",
      "t_latency_seconds_bucket{route=\"/nan\",le=\"+Inf\"} 1",
  };
  for (const char* line : want) EXPECT_TRUE(Has(text, line)) << line << "\n" << text;
}

TEST(MetricsRegistry, CollectorsRunAtScrapeAndAreReplacedByName) {
  Registry r;
  int calls = 0;
  // The samples are returned with refused first, yet the exposition lists granted first, since
  // collected samples are sorted too.
  r.SetCollector({"t_claims", "Claims.", Type::Gauge, {"state"}, [&] {
                    ++calls;
                    return std::vector<Sample>{{{"refused"}, 2}, {{"granted"}, 7}};
                  }});
  std::string text = r.Expose();
  EXPECT_NE(text.find("t_claims{state=\"granted\"} 7\nt_claims{state=\"refused\"} 2\n"),
            std::string::npos)
      << text;
  r.SetCollector(
      {"t_claims", "Claims.", Type::Gauge, {"state"}, [] { return std::vector<Sample>{}; }});
  text = r.Expose();
  // Still 1 after the second scrape: the replaced collector is no longer called. Its successor
  // returns no samples, and the family then shows only its header.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(Has(text, "# TYPE t_claims gauge")) << text;
  EXPECT_EQ(text.find("t_claims{"), std::string::npos) << text;
}

TEST(MetricsRegistry, LabelSetsBeyondCapacitySpillIntoOneChild) {
  Registry r;
  auto& c = r.AddCounter("t_codes_total", "Codes.", {"code"});
  const size_t extra = 7;
  // The first kSlots values each take a slot, and the remaining 7 share the child labelled
  // _overflow_, which therefore ends at 7.
  for (size_t i = 0; i < Family<Counter>::kSlots + extra; ++i) {
    c.With({std::to_string(i)}).Inc();
  }
  // Known children still resolve to themselves once the table is full.
  c.With({"0"}).Inc();
  std::string text = r.Expose();
  EXPECT_TRUE(Has(text, "t_codes_total{code=\"0\"} 2")) << text.substr(0, 400);
  EXPECT_TRUE(Has(text, "t_codes_total{code=\"_overflow_\"} " + std::to_string(extra)));
}

// The real parser of the format reads what the writer makes of awkward label values.
TEST(MetricsRegistry, PromtoolAcceptsTheExposition) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "no promtool";
  Registry r;
  auto& c = r.AddCounter("t_requests_total", "Requests with \"quotes\" and a \\.", {"route"});
  for (const char* v : {"/a", "with \"quote\"", "back\\slash", "two\nlines", "", "中文"}) {
    c.With({v}).Inc();
  }
  r.AddHistogram("t_latency_seconds", "Latency.", {"route"}).With({"/a"}).Observe(0.3);
  r.AddGauge("t_build_info", "Build.", {"revision"}).With({"abc"}).Set(1);
  r.SetCollector({"t_pool_open_connections", "Open.", Type::Gauge, {"pool"}, [] {
                    return std::vector<Sample>{{{"mysqlext"}, 3}};
                  }});
  // The process id keeps test runs that share a temporary directory from writing to the same file.
  std::string path = ::testing::TempDir() + "metrics_test_" + std::to_string(::getpid()) + ".prom";
  {
    // The inner scope closes the stream, so the whole text is on disk before promtool opens the
    // file.
    std::ofstream f(path);
    f << r.Expose();
  }
  // Error output is merged into the pipe, so a failing check shows promtool's complaints.
  std::string cmd = "promtool check metrics < " + path + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // The output has been read to its end by now, so promtool cannot be stuck on a full pipe. A
  // status of 0 means it exited normally with code 0.
  int status = ::pclose(p);
  EXPECT_EQ(status, 0) << out << "\n" << r.Expose();
  std::remove(path.c_str());
}

}  // namespace
}  // namespace procurat::metrics
