/*
 * Keeps counters, gauges and histograms and writes them as text with # HELP and # TYPE lines. A
 * Registry owns the families, and each Family maps a set of label values to one child metric in a
 * fixed table that threads fill with compare-and-swap instead of a lock. Children are not removed
 * while their family lives, so a reference from With can be kept and updated directly. Expose
 * writes the families under the registry's mutex, then runs the collectors, which supply their
 * samples on demand, after releasing it.
 */
#include "obs/metrics.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace procurat::metrics {

// ---- Histogram -----------------------------------------------------------------------------

Histogram::Histogram(const std::vector<double>* bounds)
    : bounds_(bounds), counts_(std::make_unique<std::atomic<uint64_t>[]>(bounds->size() + 1)) {}

void Histogram::Observe(double v) {
  // Buckets are "less or equal"; NaN lands above every bound.
  size_t i = std::isnan(v)
                 ? bounds_->size()
                 : static_cast<size_t>(std::lower_bound(bounds_->begin(), bounds_->end(), v) -
                                       bounds_->begin());
  // Relaxed order is enough, as no other data is published through these counters. With the
  // default bounds, 0.0025 lands in index 1, whose bound equals it, and 11 lands in index 13, past
  // the last bound.
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

// Turns the separate bucket counts into running totals: counts 2, 0, 3 give 2, 2, 5, and the last
// entry is the number of observations. The loads are not one atomic step, so observations made
// meanwhile may be partly included.
Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.cumulative.reserve(bounds_->size() + 1);
  uint64_t running = 0;
  for (size_t i = 0; i <= bounds_->size(); ++i) {
    running += counts_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(running);
  }
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

const std::vector<double>& DefaultSecondsBuckets() {
  static const std::vector<double> b = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                        0.25,  0.5,    1,     2.5,  5,     10};
  return b;
}

// ---- Text format ---------------------------------------------------------------------------

namespace {

// Quotes are escaped only where the text itself stands between quotes, that is in label values;
// help text keeps them. An unescaped newline would end the line early.
std::string escape(std::string_view text, bool quotes) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quotes) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

// A digit is refused only in first place. The colon is allowed for metric names but not for label
// names.
bool validName(std::string_view name, bool colon) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':') ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

const char* typeName(Type t) {
  switch (t) {
    case Type::Counter:
      return "counter";
    case Type::Gauge:
      return "gauge";
    case Type::Histogram:
      return "histogram";
  }
  return "untyped";
}

void header(std::string& out, const std::string& name, const std::string& help, Type type) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += EscapeHelp(help);
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += typeName(type);
  out += '\n';
}

// Each step mixes in the hash so far, so the order of the values matters. With no values the start
// value is returned, which gives the child without labels a fixed hash.
size_t hashValues(const std::string_view* values, size_t n) {
  size_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) {
    h ^= std::hash<std::string_view>{}(values[i]) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  }
  return h;
}

}  // namespace

std::string EscapeHelp(std::string_view text) { return escape(text, false); }

std::string EscapeLabelValue(std::string_view text) { return escape(text, true); }

std::string FormatValue(double v) {
  // fmt would write "nan" and "inf", but the text format spells them NaN, +Inf and -Inf.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

void WriteSample(std::string& out, std::string_view name,
                 const std::vector<std::string>& labelNames,
                 const std::vector<std::string>& labelValues, double value,
                 std::string_view extraLabel, std::string_view extraValue) {
  out += name;
  // Without labels the braces are left out altogether.
  bool any = !labelNames.empty() || !extraLabel.empty();
  if (any) {
    out += '{';
    bool first = true;
    auto pair = [&](std::string_view k, std::string_view v) {
      if (!first) out += ',';
      first = false;
      out += k;
      out += "=\"";
      out += EscapeLabelValue(v);
      out += '"';
    };
    for (size_t i = 0; i < labelNames.size(); ++i) {
      // A missing value is written as an empty one, so the line keeps all its label names; surplus
      // values are ignored.
      pair(labelNames[i], i < labelValues.size() ? std::string_view(labelValues[i]) : "");
    }
    // The extra label comes last, as in name_bucket{op="a",le="0.5"}.
    if (!extraLabel.empty()) pair(extraLabel, extraValue);
    out += '}';
  }
  out += ' ';
  out += FormatValue(value);
  out += '\n';
}

void FamilyBase::WriteHeader(std::string& out) const { header(out, name_, help_, type_); }

// ---- Family --------------------------------------------------------------------------------

template <typename T>
struct Family<T>::Node {
  // The trailing arguments go to the metric's constructor: the bounds for a histogram, nothing for
  // the other types.
  template <typename... A>
  Node(std::vector<std::string> v, size_t h, A&&... args)
      : values(std::move(v)), hash(h), metric(std::forward<A>(args)...) {}
  std::vector<std::string> values;
  size_t hash;
  T metric;
};

template <typename T>
Family<T>::Family(std::string name, std::string help, std::vector<std::string> labelNames,
                  std::vector<double> bounds)
    : FamilyBase(std::move(name), std::move(help),
                 std::is_same_v<T, Counter> ? Type::Counter
                 : std::is_same_v<T, Gauge> ? Type::Gauge
                                            : Type::Histogram,
                 std::move(labelNames)),
      bounds_(std::move(bounds)),
      slots_(std::make_unique<std::atomic<Node*>[]>(kSlots)) {
  // A family without labels has its one child from the start, so it is exposed as zero.
  if (LabelNames().empty()) With(nullptr, 0);
}

// Deletes the children, so no thread may still be using the family or a reference obtained from
// With.
template <typename T>
Family<T>::~Family() {
  for (size_t i = 0; i < kSlots; ++i) delete slots_[i].load();
  delete overflow_.load();
}

template <typename T>
typename Family<T>::Node* Family<T>::make(const std::string_view* values, size_t n,
                                          size_t hash) const {
  std::vector<std::string> v(values, values + n);
  if constexpr (std::is_same_v<T, Histogram>) {
    // The histogram keeps this pointer instead of a copy, so bounds_ must stay in place and
    // unchanged as long as the child lives.
    return new Node(std::move(v), hash, &bounds_);
  } else {
    return new Node(std::move(v), hash);
  }
}

// Finds or creates the child by linear probing from its hash. Slots are never emptied, so the
// first empty one proves that the child does not exist yet. When the whole table is taken by other
// label sets, the shared overflow child is returned.
template <typename T>
T& Family<T>::With(const std::string_view* values, size_t n) {
  const size_t want = LabelNames().size();
  std::vector<std::string_view> fixed;
  if (n != want) {  // a caller's mistake must not break the exposition: pad or cut
    // With two labels, one value "a" becomes ("a", "") and shares the child of that explicit pair;
    // a third value would be cut off.
    fixed.assign(values, values + std::min(n, want));
    fixed.resize(want);
    values = fixed.data();
    n = want;
  }
  const size_t h = hashValues(values, n);
  auto same = [&](const Node* node) {
    // The hash is only a quick filter; equal hashes still need the values compared.
    if (node->hash != h) return false;
    for (size_t i = 0; i < n; ++i) {
      if (node->values[i] != values[i]) return false;
    }
    return true;
  };
  Node* fresh = nullptr;
  for (size_t i = 0; i < kSlots; ++i) {
    std::atomic<Node*>& slot = slots_[(h + i) % kSlots];
    Node* node = slot.load(std::memory_order_acquire);
    if (node == nullptr) {
      // Made at most once per call and carried on to later slots if another thread wins this one.
      if (fresh == nullptr) fresh = make(values, n, h);
      // The release half makes the finished node visible to threads that load the slot with
      // acquire. The strong form is needed: a spurious failure would leave node null for the
      // comparison below.
      if (slot.compare_exchange_strong(node, fresh, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
        return fresh->metric;
      }
      // Another thread filled the slot first; `node` is now its child.
    }
    if (same(node)) {
      // Two threads adding the same labels probe the same slots, so the loser meets the winner's
      // child here and drops its own copy.
      delete fresh;
      return node->metric;
    }
  }
  delete fresh;
  Node* spill = overflow_.load(std::memory_order_acquire);
  if (spill == nullptr) {
    // Every label of the overflow child reads "_overflow_". Its hash of 0 is never compared,
    // because it lives outside the table.
    std::vector<std::string_view> marks(n, "_overflow_");
    Node* mine = make(marks.data(), n, 0);
    // On failure the exchange stores the winner's node in spill, so both threads return the same
    // child.
    if (overflow_.compare_exchange_strong(spill, mine, std::memory_order_acq_rel)) {
      spill = mine;
    } else {
      delete mine;
    }
  }
  return spill->metric;
}

template <typename T>
void Family<T>::Write(std::string& out) const {
  WriteHeader(out);
  std::vector<const Node*> nodes;
  for (size_t i = 0; i < kSlots; ++i) {
    if (const Node* n = slots_[i].load(std::memory_order_acquire)) nodes.push_back(n);
  }
  // Slot order follows the hash, so sorting by label values gives a stable output. The overflow
  // child is added afterwards and therefore comes last.
  std::sort(nodes.begin(), nodes.end(),
            [](const Node* a, const Node* b) { return a->values < b->values; });
  if (const Node* n = overflow_.load(std::memory_order_acquire)) nodes.push_back(n);
  const auto& labels = LabelNames();
  for (const Node* n : nodes) {
    if constexpr (std::is_same_v<T, Histogram>) {
      Histogram::Snapshot s = n->metric.Read();
      const std::string bucket = Name() + "_bucket";
      for (size_t i = 0; i < bounds_.size(); ++i) {
        WriteSample(out, bucket, labels, n->values, static_cast<double>(s.cumulative[i]), "le",
                    FormatValue(bounds_[i]));
      }
      // The total comes from the same snapshot, so +Inf and _count always agree.
      double total = static_cast<double>(s.cumulative.back());
      WriteSample(out, bucket, labels, n->values, total, "le", "+Inf");
      WriteSample(out, Name() + "_sum", labels, n->values, s.sum);
      WriteSample(out, Name() + "_count", labels, n->values, total);
    } else {
      WriteSample(out, Name(), labels, n->values, static_cast<double>(n->metric.Value()));
    }
  }
}

// The member templates are defined in this source file, so other code can link only against the
// three types instantiated here, and these lines must follow the definitions.
template class Family<Counter>;
template class Family<Gauge>;
template class Family<Histogram>;

// ---- Registry ------------------------------------------------------------------------------

Registry::~Registry() = default;

// Returns the existing family when the name is taken by the same type, leaving its help, labels
// and bounds as first registered. The lock covers both lookup and insertion, so two threads cannot
// add one name twice.
template <typename F, typename... A>
F& Registry::add(std::string name, Type type, A&&... args) {
  std::lock_guard lock(mu_);
  for (auto& f : families_) {
    if (f->Name() != name) continue;
    auto* same = dynamic_cast<F*>(f.get());
    if (same == nullptr) throw std::logic_error("metric " + name + " exists with another type");
    return *same;
  }
  if (!validName(name, true)) throw std::logic_error("invalid metric name " + name);
  auto fam = std::make_unique<F>(std::move(name), std::forward<A>(args)...);
  for (const auto& l : fam->LabelNames()) {
    // "le" is refused for histograms because Write adds that label to each bucket line itself.
    if (!validName(l, false) || l.starts_with("__") || (type == Type::Histogram && l == "le")) {
      throw std::logic_error("invalid label name " + l + " of " + fam->Name());
    }
  }
  F& ref = *fam;
  // Reached only after all checks, so a refused family is never exposed. The vector holds owning
  // pointers, so its growth does not move a family and returned references stay valid.
  families_.push_back(std::move(fam));
  return ref;
}

Family<Counter>& Registry::AddCounter(std::string name, std::string help,
                                      std::vector<std::string> labelNames) {
  return add<Family<Counter>>(std::move(name), Type::Counter, std::move(help),
                              std::move(labelNames));
}

Family<Gauge>& Registry::AddGauge(std::string name, std::string help,
                                  std::vector<std::string> labelNames) {
  return add<Family<Gauge>>(std::move(name), Type::Gauge, std::move(help), std::move(labelNames));
}

Family<Histogram>& Registry::AddHistogram(std::string name, std::string help,
                                          std::vector<std::string> labelNames,
                                          std::vector<double> bounds) {
  // Bounds must rise strictly: {1, 1} would write the same "le" twice. An empty list passes and
  // leaves just the +Inf bucket.
  if (!std::is_sorted(bounds.begin(), bounds.end()) ||
      std::adjacent_find(bounds.begin(), bounds.end()) != bounds.end()) {
    throw std::logic_error("histogram " + name + ": bounds must increase");
  }
  return add<Family<Histogram>>(std::move(name), Type::Histogram, std::move(help),
                                std::move(labelNames), std::move(bounds));
}

// A collector with a known name replaces the old one in its place. An Expose already running keeps
// its shared pointer to the old one and finishes with it.
void Registry::SetCollector(Collector c) {
  if (!validName(c.name, true)) throw std::logic_error("invalid metric name " + c.name);
  auto shared = std::make_shared<const Collector>(std::move(c));
  std::lock_guard lock(mu_);
  for (auto& existing : collectors_) {
    if (existing->name == shared->name) {
      existing = std::move(shared);
      return;
    }
  }
  collectors_.push_back(std::move(shared));
}

std::string Registry::Expose() const {
  std::string out;
  std::vector<std::shared_ptr<const Collector>> collectors;
  {
    std::lock_guard lock(mu_);
    for (const auto& f : families_) f->Write(out);
    // Copied under the lock and run after it, so a slow collector does not block registration and
    // may itself call the registry. Concurrent Expose calls can run the same collector at the same
    // time.
    collectors = collectors_;
  }
  for (const auto& c : collectors) {
    // Without a collect function only the header lines are written.
    std::vector<Sample> samples = c->collect ? c->collect() : std::vector<Sample>{};
    std::sort(samples.begin(), samples.end(),
              [](const Sample& a, const Sample& b) { return a.labels < b.labels; });
    header(out, c->name, c->help, c->type);
    for (const auto& s : samples) WriteSample(out, c->name, c->labelNames, s.labels, s.value);
  }
  return out;
}

}  // namespace procurat::metrics
