// Children of a family are made without a lock; threads that reach a new label set at
// the same moment must end up counting into one child.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "obs/metrics.h"

namespace procurat::metrics {
namespace {

bool Has(const std::string& text, const std::string& line) {
  return text.find(line + "\n") != std::string::npos;
}

TEST(MetricsRegistry, ChildrenMadeConcurrentlyAreMadeOnce) {
  Registry r;
  auto& c = r.AddCounter("t_race_total", "Race.", {"k"});
  auto& g = r.AddGauge("t_high", "High.");
  constexpr int kThreads = 8, kRounds = 2000, kKeys = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        c.With({std::to_string(i % kKeys)}).Inc();
        GaugeScope busy(g.With({}));
        g.With({}).SetMax(busy.Raised());
      }
    });
  }
  for (auto& t : threads) t.join();
  std::string text = r.Expose();
  for (int k = 0; k < kKeys; ++k) {
    EXPECT_TRUE(Has(text, "t_race_total{k=\"" + std::to_string(k) + "\"} " +
                              std::to_string(kThreads * kRounds / kKeys)))
        << k;
  }
  EXPECT_EQ(text.find("_overflow_"), std::string::npos);
}

}  // namespace
}  // namespace procurat::metrics
