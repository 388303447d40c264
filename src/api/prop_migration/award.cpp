/*
 * Converts room cards and diamonds into an amount of one prop, with checked arithmetic that gives
 * std::nullopt instead of a wrapped amount. ComputeAward does not consult UnusableRatio: a ratio
 * of 0 passes through it and gives an entry of 0, so a caller has to ask UnusableRatio first.
 */
#include "api/prop_migration/award.h"

#include <cmath>

namespace procurat::api::prop_migration {

std::optional<int64_t> TruncatedProduct(int64_t count, double ratio) {
  double product = std::trunc(static_cast<double>(count) * ratio);
  // 2^63 is exact as a double; every double below it converts without overflow.
  constexpr double kLimit = 9223372036854775808.0;
  // The cast below is undefined outside the range. -2^63 itself fits and is let through, 2^63 does
  // not.
  if (!std::isfinite(product) || product >= kLimit || product < -kLimit) return std::nullopt;
  return static_cast<int64_t>(product);
}

std::optional<std::string_view> UnusableRatio(const Holdings& h, double convertCard,
                                              double convertRatio) {
  // Written so that NaN is unusable too.
  if (h.roomcard > 0 && !(convertCard > 0)) return "convert_card";
  if (h.diamond > 0 && !(convertRatio > 0)) return "convert_ratio";
  return std::nullopt;
}

std::optional<prop::Awards> ComputeAward(const Holdings& h, double convertCard,
                                         double convertRatio) {
  prop::Awards award;
  if (h.roomcard > 0) {
    int64_t cards = 0;
    if (__builtin_add_overflow(h.roomcard, h.clubCards, &cards)) return std::nullopt;
    auto amount = TruncatedProduct(cards, convertCard);
    if (!amount) return std::nullopt;
    award[kMigrationPropId] = *amount;
  }
  if (h.diamond > 0) {
    auto amount = TruncatedProduct(h.diamond, convertRatio);
    if (!amount) return std::nullopt;
    // Starts at 0 when no room cards were converted. Each product is cut before the sum: 3 cards
    // and 3 diamonds, both at 0.5, give 1 + 1 = 2, not 3.
    int64_t& entry = award[kMigrationPropId];
    if (__builtin_add_overflow(entry, *amount, &entry)) return std::nullopt;
  }
  return award;
}

}  // namespace procurat::api::prop_migration
