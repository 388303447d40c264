/*
 * Runs one prop operation for a user and turns every result, including a missing client or an
 * exception, into a counted Result. OpDataXXResult picks the call with or without a session, logs
 * failures and returns the details; OpDataXX reduces them to success or not. OutcomeOf tells
 * callers whether the operation may have taken effect.
 */
#include "prop/op_data.h"

#include <algorithm>
#include <exception>
#include <optional>

#include "log/service_log.h"
#include "obs/service_metrics.h"
#include "prop/client.h"
#include "user.pb.h"

namespace procurat::prop {

namespace {
// The result code becomes the metric label. Each return of OpDataXXResult passes through here, so
// a new return path must do so as well.
Result counted(Result r) {
  metrics::Service().propOperations.With({std::to_string(static_cast<int>(r.Code))}).Inc();
  return r;
}
}  // namespace

std::string FormatAwards(const Awards& awards) {
  // Sorting a copy makes the log text independent of the container's iteration order.
  std::vector<std::pair<int32_t, int64_t>> sorted(awards.begin(), awards.end());
  std::sort(sorted.begin(), sorted.end());
  std::string out = "map[";
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i) out += ' ';
    out += fmt::format("{}:{}", sorted[i].first, sorted[i].second);
  }
  return out + "]";
}

std::string FormatStrings(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ' ';
    out += list[i];
  }
  return out + "]";
}

Result OpDataXXResult(const pb::User& user, std::string_view optype, const Awards& awards,
                      const std::vector<std::string>& ext, int extArg, std::string_view guid) {
  try {
    // Other bits are dropped: 3 gives 1, 2 gives 0.
    uint8_t options = static_cast<uint8_t>(extArg & 1);
    std::optional<Result> r =
        user.hallid() > 0 && !user.token().empty()
            ? ActionWithSession(optype, user.id(), static_cast<uint32_t>(user.hallid()),
                                user.token(), awards, options, ext, guid)
            : Action(optype, user.id(), awards, options, ext, guid);
    // An empty optional means there was no client to send with, so NotSent is certain here, unlike
    // in the catch block.
    if (!r) {
      const char* const kNoClient = "prop client is not connected";
      SLOG_ERRORF("prop OpDataXX panic:{}", kNoClient);
      return counted(Result{-1, Error(kNoClient), {}, Delivery::NotSent});
    }
    if (!r->IsOK()) {
      SLOG_ERRORF(
          "propClient OpDataXX fali: optype:{} userID:{}  hallID:{} awards:{} ext:{} err:{} "
          "code:{}",
          optype, user.id(), user.hallid(), FormatAwards(awards), FormatStrings(ext),
          r->Err ? r->Err.Text() : std::string("<nil>"), static_cast<int>(r->Code));
    }
    return counted(std::move(*r));
  } catch (const std::exception& e) {
    // The request may have gone out before the fault.
    SLOG_ERRORF("prop OpDataXX panic:{}", e.what());
    return counted(Result{-1, Error(e.what()), {}, Delivery::Unknown});
  }
}

// Code -1 covers both unsent and unanswered requests, so Via decides between NotApplied and
// Unknown.
GrantOutcome OutcomeOf(const Result& r) {
  if (r.IsOK()) return GrantOutcome::Applied;
  if (r.Via == Delivery::Answered || r.Via == Delivery::NotSent) return GrantOutcome::NotApplied;
  return GrantOutcome::Unknown;
}

bool OpDataXX(const pb::User& user, std::string_view optype, const Awards& awards,
              const std::vector<std::string>& ext, int extArg) {
  return OpDataXXResult(user, optype, awards, ext, extArg).IsOK();
}

}  // namespace procurat::prop
