#pragma once
// Process metrics in the Prometheus text format (version 0.0.4). Updates are relaxed atomics
// and the lookup of a labelled child takes no lock, so request paths can count freely; only
// registering a family and writing the exposition take the registry's mutex.
//
//   auto& requests = registry.AddCounter("x_requests_total", "Requests.", {"route"});
//   requests.With({"/a"}).Inc();
//   std::string text = registry.Expose();
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace procurat::metrics {

class Counter {
 public:
  void Inc(uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

class Gauge {
 public:
  void Set(int64_t v) { v_.store(v, std::memory_order_relaxed); }
  // The value after the change.
  int64_t Add(int64_t n) { return v_.fetch_add(n, std::memory_order_relaxed) + n; }
  // Raises the value to v when it is lower: a high-water mark.
  void SetMax(int64_t v) {
    int64_t seen = v_.load(std::memory_order_relaxed);
    while (seen < v && !v_.compare_exchange_weak(seen, v, std::memory_order_relaxed)) {
    }
  }
  int64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

// Raises a gauge by one while it lives (work in progress).
class GaugeScope {
 public:
  explicit GaugeScope(Gauge& g) : g_(g), now_(g.Add(1)) {}
  ~GaugeScope() { g_.Add(-1); }
  GaugeScope(const GaugeScope&) = delete;
  GaugeScope& operator=(const GaugeScope&) = delete;
  // The gauge's value right after this scope raised it.
  int64_t Raised() const { return now_; }

 private:
  Gauge& g_;
  int64_t now_;
};

class Histogram {
 public:
  // `bounds`: upper bounds in increasing order; must outlive the histogram.
  explicit Histogram(const std::vector<double>* bounds);
  void Observe(double v);

  struct Snapshot {
    std::vector<uint64_t> cumulative;  // one per bound, then the total (+Inf)
    double sum = 0;
  };
  Snapshot Read() const;
  const std::vector<double>& Bounds() const { return *bounds_; }

 private:
  const std::vector<double>* bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // per bucket, not cumulative; last: above all
  std::atomic<double> sum_{0};
};

// Latency buckets in seconds, from a millisecond to ten seconds.
const std::vector<double>& DefaultSecondsBuckets();

enum class Type { Counter, Gauge, Histogram };

// One sample line: label values (in the family's label order) and the value.
struct Sample {
  std::vector<std::string> labels;
  double value = 0;
};

class FamilyBase {
 public:
  FamilyBase(std::string name, std::string help, Type type, std::vector<std::string> labelNames)
      : name_(std::move(name)),
        help_(std::move(help)),
        type_(type),
        labelNames_(std::move(labelNames)) {}
  virtual ~FamilyBase() = default;
  const std::string& Name() const { return name_; }
  Type GetType() const { return type_; }
  const std::vector<std::string>& LabelNames() const { return labelNames_; }
  // Appends the family's HELP, TYPE and sample lines.
  virtual void Write(std::string& out) const = 0;

 protected:
  void WriteHeader(std::string& out) const;

 private:
  std::string name_;
  std::string help_;
  Type type_;
  std::vector<std::string> labelNames_;
};

// The children of one metric name, one per distinct set of label values. Children are never
// removed, so references to them stay valid for the family's lifetime.
template <typename T>
class Family final : public FamilyBase {
 public:
  // Distinct label sets kept; further ones all land in one child labelled "_overflow_".
  static constexpr size_t kSlots = 512;

  Family(std::string name, std::string help, std::vector<std::string> labelNames,
         std::vector<double> bounds = {});
  ~Family() override;

  // The child for these label values (one per label name), created on first use.
  T& With(std::initializer_list<std::string_view> values) {
    return With(values.begin(), values.size());
  }
  T& With(const std::vector<std::string_view>& values) {
    return With(values.data(), values.size());
  }
  T& With(const std::string_view* values, size_t n);

  void Write(std::string& out) const override;

 private:
  struct Node;
  Node* make(const std::string_view* values, size_t n, size_t hash) const;

  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<Node*>[]> slots_;
  std::atomic<Node*> overflow_{nullptr};
};

// Samples computed at scrape time (pool sizes, rows counted in the database).
struct Collector {
  std::string name;
  std::string help;
  Type type = Type::Gauge;  // Counter or Gauge
  std::vector<std::string> labelNames;
  std::function<std::vector<Sample>()> collect;
};

class Registry {
 public:
  Registry() = default;
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adding a name that exists returns the existing family (of another type: std::logic_error,
  // as for an invalid metric or label name).
  Family<Counter>& AddCounter(std::string name, std::string help,
                              std::vector<std::string> labelNames = {});
  Family<Gauge>& AddGauge(std::string name, std::string help,
                          std::vector<std::string> labelNames = {});
  Family<Histogram>& AddHistogram(std::string name, std::string help,
                                  std::vector<std::string> labelNames,
                                  std::vector<double> bounds = DefaultSecondsBuckets());
  // Installs or replaces the collector of that name.
  void SetCollector(Collector c);

  // The whole exposition: families in the order they were added, then the collectors;
  // children sorted by their label values. Collectors run outside the registry's lock.
  std::string Expose() const;

 private:
  template <typename F, typename... A>
  F& add(std::string name, Type type, A&&... args);

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<FamilyBase>> families_;
  std::vector<std::shared_ptr<const Collector>> collectors_;
};

// Text format helpers, exposed for the collectors and tests.
// HELP text: backslash and line feed escaped.
std::string EscapeHelp(std::string_view text);
// Label value: backslash, double quote and line feed escaped.
std::string EscapeLabelValue(std::string_view text);
// Shortest text that reads back to the same double; "+Inf", "-Inf", "NaN".
std::string FormatValue(double v);
// `name{a="x",b="y"} value` and a line feed; no braces without labels.
void WriteSample(std::string& out, std::string_view name,
                 const std::vector<std::string>& labelNames,
                 const std::vector<std::string>& labelValues, double value,
                 std::string_view extraLabel = {}, std::string_view extraValue = {});

}  // namespace procurat::metrics
