#pragma once
// The prop award for a partner player's holdings: room cards (his own plus, when he has any,
// the cards of the clubs he created) and diamonds, each converted with its ratio and cut
// toward zero, both into prop 258.
#include <cstdint>
#include <optional>
#include <string_view>

#include "prop/request.h"

namespace procurat::api::prop_migration {

inline constexpr int32_t kMigrationPropId = 258;

struct Holdings {
  int64_t roomcard = 0;
  int64_t clubCards = 0;  // counted only together with at least one room card
  int64_t diamond = 0;
};

// The setting whose ratio a conversion of these holdings needs and cannot use: missing, not a
// number or not above 0 ("convert_card" for room cards, "convert_ratio" for diamonds), or
// std::nullopt when every ratio it needs is above 0. Granting with such a ratio would close
// the player's migration for an award of nothing.
std::optional<std::string_view> UnusableRatio(const Holdings& h, double convertCard,
                                              double convertRatio);

// The award map (empty when there is nothing to convert), or std::nullopt when a product
// is not a finite number inside the signed 64-bit range (a ratio of "inf", "nan" or near
// 1e18): such a ratio is a configuration fault, never a grant.
std::optional<prop::Awards> ComputeAward(const Holdings& h, double convertCard,
                                         double convertRatio);

// The product cut toward zero; std::nullopt outside the signed 64-bit range or not finite.
std::optional<int64_t> TruncatedProduct(int64_t count, double ratio);

}  // namespace procurat::api::prop_migration
