/*
 * Checks the logger from two sides: the formatting helpers in detail get fixed inputs, while the
 * fixture tests send lines through Init, the SLOG macros and Write and look at what comes out.
 * With a log file the lines pass through a queue, so Flush has to stand between logging and
 * reading the file. Settings and clock belong to the whole process, which is why the fixture
 * flushes, takes the clock away and applies other settings after its tests. Times are built from
 * local calendar fields, matching the expected line prefixes and file names.
 */
#include "log/service_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "io/console_log.h"
#include "log/service_log_detail.h"
#include "support/temp_dir.h"

namespace procurat::slog {
namespace {

using detail::TimePoint;

// A local time with microseconds.
TimePoint Local(int y, int mo, int d, int h, int mi, int s, int micros = 0) {
  // tm counts years from 1900 and months from 0, so 2024 and 3 become 124 and 2.
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A negative value lets mktime work out whether daylight saving applies; the zero left by tm{}
  // would claim it does not and could shift a summer time by an hour.
  tm.tm_isdst = -1;
  // mktime yields whole seconds, so the microseconds are added afterwards.
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) +
         std::chrono::microseconds(micros);
}

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// comparison in the caller.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ServiceLogFormatTest, TimeHasUpToSixFractionDigitsWithoutTrailingZeros) {
  struct Case {
    int micros;
    const char* want;
  };
  // Trailing zeros go but leading ones stay: 120000 becomes .12 while 1 needs all six digits,
  // .000001. A zero fraction drops the point as well.
  const Case cases[] = {
      {0, "2024/03/05 14:07:09"},         {500000, "2024/03/05 14:07:09.5"},
      {120000, "2024/03/05 14:07:09.12"}, {123456, "2024/03/05 14:07:09.123456"},
      {1, "2024/03/05 14:07:09.000001"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::FormatTime(Local(2024, 3, 5, 14, 7, 9, c.micros)), c.want) << c.micros;
  }
}

TEST(ServiceLogFormatTest, LineLayout) {
  auto t = Local(2024, 3, 5, 14, 7, 9);
  EXPECT_EQ(detail::FormatLine("", t, 0, "procurat::api::QvOpenProp", 88, "boom"),
            "2024/03/05 14:07:09        [ERR] procurat::api::QvOpenProp(88): boom\n");
  // The "[" of the level stands in the same column whatever the fraction.
  for (int micros : {0, 5, 123456}) {
    std::string line =
        detail::FormatLine("", t + std::chrono::microseconds(micros), 1, "f", 1, "m");
    // Date and time take 19 characters, the point and six digits at most 7 more, then comes one
    // space: 19 + 7 + 1 = 27.
    EXPECT_EQ(line.find('['), 27u) << line;
  }
  // The prefix stands before the time and is not part of the padding, so the bracket moves right
  // by the prefix's length.
  EXPECT_EQ(detail::FormatLine("[svc] ", t, 2, "f", 7, "x"),
            "[svc] 2024/03/05 14:07:09        [INF] f(7): x\n");
}

TEST(ServiceLogFormatTest, LevelNames) {
  const char* names[] = {"ERR", "WRN", "INF", "DBG", "TRC"};
  for (int i = 0; i < 5; ++i) EXPECT_STREQ(detail::LevelName(i), names[i]);
  // 5 and -1 are the nearest values outside the named levels on either side; a lookup without a
  // range check would read beyond its names.
  EXPECT_STREQ(detail::LevelName(5), "unknown");
  EXPECT_STREQ(detail::LevelName(-1), "unknown");
}

TEST(ServiceLogFormatTest, FileNamePerDay) {
  // The last microsecond of a day still belongs to that day's file; the next case is the midnight
  // right after it.
  EXPECT_EQ(detail::FileNameFor("/var/log/svc", "procurat", Local(2024, 3, 5, 23, 59, 59, 999999)),
            "/var/log/svc/procurat-2024-03-05.log");
  EXPECT_EQ(detail::FileNameFor("/var/log/svc", "procurat", Local(2024, 3, 6, 0, 0, 0)),
            "/var/log/svc/procurat-2024-03-06.log");
  // Empty directory and name keep their separators, hence the leading "/-".
  EXPECT_EQ(detail::FileNameFor("", "", Local(2024, 12, 1, 1, 0, 0)), "/-2024-12-01.log");
}

namespace outer {
// These helpers ask for the source location inside their own bodies, so FunctionName gets the real
// signature of a member, a free function, a lambda and a template.
struct Thing {
  std::string Method() const {
    return detail::FunctionName(std::source_location::current().function_name());
  }
};
std::string Free(int) {
  return detail::FunctionName(std::source_location::current().function_name());
}
std::string FromLambda() {
  auto l = [](int) {
    return detail::FunctionName(std::source_location::current().function_name());
  };
  return l(1);
}
template <typename T>
std::vector<T> Templated(T) {
  // T is built from the name, so the caller has to pick a T that a string converts to.
  return {T(detail::FunctionName(std::source_location::current().function_name()))};
}
}  // namespace outer

TEST(ServiceLogFormatTest, FunctionNamesAreQualifiedWithoutSignature) {
  struct Case {
    const char* signature;
    const char* want;
  };
  // The signatures use GCC's spelling. Return type, qualifiers, parameters and the template's
  // "[with ...]" part go, but the first parentheses of operator() belong to the name and must
  // survive.
  const Case cases[] = {
      {"void procurat::api::QvOpenProp(procurat::web::Context&)", "procurat::api::QvOpenProp"},
      {"static const char* procurat::x::Y::s()", "procurat::x::Y::s"},
      {"int procurat::x::Y::operator()(int) const", "procurat::x::Y::operator()"},
      {"procurat::x::Y::Y()", "procurat::x::Y::Y"},
      {"std::vector<T> procurat::x::tf(T) [with T = int]", "procurat::x::tf"},
      {"procurat::api::New(std::string_view)::<lambda(procurat::web::Context&)>",
       "procurat::api::New::lambda"},
      {"void procurat::{anonymous}::anon()", "procurat::{anonymous}::anon"},
      {"int main()", "main"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::FunctionName(c.signature), c.want) << c.signature;

  const std::string ns = "procurat::slog::{anonymous}::outer::";
  EXPECT_EQ(outer::Thing().Method(), ns + "Thing::Method");
  EXPECT_EQ(outer::Free(1), ns + "Free");
  EXPECT_EQ(outer::FromLambda(), ns + "FromLambda::lambda");
  EXPECT_EQ(outer::Templated(std::string())[0], ns + "Templated");
}

// The logger is process-wide: these tests drive it through its public entry points with an
// injected clock, one after the other.
class ServiceLogTest : public ::testing::Test {
 protected:
  // Lines still queued are written under the test's own settings before these are replaced. dir_
  // is destroyed after TearDown, so the logger has been pointed elsewhere by the time the
  // directory goes.
  void TearDown() override {
    Flush();
    detail::SetClock(nullptr);
    Init("../log", "logs", 2, false);
  }
  testing::TempDir dir_;
};

TEST_F(ServiceLogTest, SaveFileWritesDailyFilesThroughTheQueue) {
  TimePoint now = Local(2024, 3, 5, 23, 59, 58, 250000);
  // The clock captures now by reference, so assigning to it below changes the logger's day without
  // another SetClock. That assignment follows a Flush, when the first line is already in its file.
  detail::SetClock([&] { return now; });
  std::string logDir = dir_.Path() + "/var/log/svc";  // created with its parents
  Init(logDir, "procurat", 0, true);
  SLOG_ERRORF("prop InitClient err:{}", "refused");
  // Holds the line number of the log call directly above; nothing may be put between the two
  // statements.
  int line = __LINE__ - 1;
  Flush();
  std::string day1 = logDir + "/procurat-2024-03-05.log";
  // The logged function is the test body that the TEST_F macro generates, so its name is computed
  // here instead of spelled out.
  std::string func = detail::FunctionName(std::source_location::current().function_name());
  EXPECT_EQ(ReadAll(day1), "2024/03/05 23:59:58.25     [ERR] " + func + "(" + std::to_string(line) +
                               "): prop InitClient err:refused\n");

  // Neither the file nor the directories it made are open to other users, whatever the
  // process's file-creation mask lets through.
  mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(day1.c_str(), &st), 0);
  // With a mask of 077, for example, the file ends up as 0600 and the directory below as 0700.
  EXPECT_EQ(st.st_mode & 0777, 0640 & ~mask);
  ASSERT_EQ(::stat(logDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750 & ~mask);

  // After midnight the next line opens the next day's file; the old one stays as it was.
  now = Local(2024, 3, 6, 0, 0, 1);
  for (int i = 0; i < 250; ++i)
    SLOG_ERROR("line " + std::to_string(i));  // more than the queue holds
  Flush();
  std::string day2 = ReadAll(logDir + "/procurat-2024-03-06.log");
  EXPECT_EQ(std::count(day2.begin(), day2.end(), '\n'), 250);
  EXPECT_NE(day2.find("): line 0\n"), std::string::npos);
  EXPECT_LT(day2.find("): line 8\n"), day2.find("): line 9\n"));  // queue order kept
  EXPECT_NE(day2.find("): line 249\n"), std::string::npos);
  std::string day1Again = ReadAll(day1);
  EXPECT_EQ(std::count(day1Again.begin(), day1Again.end(), '\n'), 1);

  // A reload with another directory moves the following lines.
  std::string other = dir_.Path() + "/other";
  Init(other, "svc", 0, true, "node1");
  SLOG_ERROR("moved");
  Flush();
  std::string moved = ReadAll(other + "/svc-2024-03-06.log");
  // rfind with position 0 can match at the start alone, so this is a prefix test. It also shows
  // that "node1" is put in brackets.
  EXPECT_EQ(moved.rfind("[node1] 2024/03/06 00:00:01 ", 0), 0u) << moved;
}

TEST_F(ServiceLogTest, FatalExitWritesTheQueuedLinesFirst) {
  // A fresh process: a forked child would have the queue but not its writer thread.
  // It runs this test again up to the statement, so it learns the directory from the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::setenv("PROCURAT_FATAL_LOG_DIR", (dir_.Path() + "/fatal").c_str(), 0);
  // The last argument of setenv above is 0, so the re-run child keeps the value it inherited
  // instead of naming its own temporary directory, and both processes use the same one.
  std::string logDir = std::getenv("PROCURAT_FATAL_LOG_DIR");
  EXPECT_EXIT(
      {
        // A slow disk: the writer lags, so lines are still queued at the fatal line.
        std::thread::id caller = std::this_thread::get_id();
        detail::SetClock([caller] {
          // The delay hits other threads that ask for the time, not the one that logs, so lines
          // are queued faster than they are written.
          if (std::this_thread::get_id() != caller) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
          return std::chrono::system_clock::now();
        });
        Init(logDir, "f", 0, true);
        for (int i = 0; i < 300; ++i) SLOG_ERROR("queued " + std::to_string(i));
        console::Fatalf("fatal after {} lines", 300);
      },
      ::testing::ExitedWithCode(1), "fatal after 300 lines");
  // This clock is the real one, so a run across midnight may spread the lines over two files; the
  // whole directory is read.
  std::string all;
  for (const auto& f : std::filesystem::directory_iterator(logDir))
    all += ReadAll(f.path().string());
  // Exactly 300 also means that the fatal message, matched on standard error above, adds no line
  // to the file.
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 300);
  EXPECT_NE(all.find("): queued 299\n"), std::string::npos);
}

TEST_F(ServiceLogTest, LevelFiltersAndNegativeSilences) {
  std::string logDir = dir_.Path() + "/levels";
  Init(logDir, "lv", -1, true);
  SLOG_ERROR("silenced");
  Write(1, "warning", std::source_location::current());
  Flush();
  // Level -1 lies below 0, so even errors are filtered, and a logger with nothing to write does
  // not create its directory.
  EXPECT_FALSE(std::filesystem::exists(logDir));

  Init(logDir, "lv", 0, true);
  SLOG_ERROR("error shown");
  Write(1, "warning hidden", std::source_location::current());
  // No Flush comes before the level is raised: the filter has to act when a line is logged, or the
  // hidden warning could still be let through as the queue drains.
  Init(logDir, "lv", 1, true);
  Write(1, "warning shown", std::source_location::current());
  Write(2, "info hidden", std::source_location::current());
  Flush();
  std::string all;
  for (const auto& e : std::filesystem::directory_iterator(logDir)) all += ReadAll(e.path());
  EXPECT_NE(all.find("error shown"), std::string::npos);
  EXPECT_NE(all.find("[WRN]"), std::string::npos);
  EXPECT_NE(all.find("warning shown"), std::string::npos);
  EXPECT_EQ(all.find("hidden"), std::string::npos);
}

TEST_F(ServiceLogTest, WithoutSaveFileEachLineGoesToStandardOutput) {
  std::string logDir = dir_.Path() + "/nofile";
  Init(logDir, "x", 0, false);
  ::testing::internal::CaptureStdout();
  SLOG_ERRORF("a {} b", 1);
  SLOG_ERROR("second");
  // There is no Flush before this read, so without a log file a line has to be on standard output
  // when its call returns.
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[ERR] "), std::string::npos);
  EXPECT_NE(out.find("): a 1 b\n"), std::string::npos);
  EXPECT_NE(out.find("): second\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(logDir));
}

TEST_F(ServiceLogTest, UnwritableDirectoryDropsLines) {
  std::string file = dir_.Write("plainfile", "x");
  Init(file + "/sub", "x", 0, true);  // a directory below a regular file cannot exist
  SLOG_ERROR("lost");
  // Flushing before the next Init makes the line meet the impossible directory; otherwise it could
  // still be queued when the usable one is set.
  Flush();
  Init(dir_.Path() + "/ok", "x", 0, true);
  SLOG_ERROR("kept");
  Flush();
  std::string all;
  for (const auto& e : std::filesystem::directory_iterator(dir_.Path() + "/ok")) {
    all += ReadAll(e.path());
  }
  EXPECT_NE(all.find("kept"), std::string::npos);
  EXPECT_EQ(all.find("lost"), std::string::npos);
}

}  // namespace
}  // namespace procurat::slog
