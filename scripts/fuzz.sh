#!/usr/bin/env bash
# Runs one libFuzzer target for SECONDS on its committed seeds:
#   scripts/fuzz.sh TARGET SECONDS      e.g. scripts/fuzz.sh http_request 600
# Targets: http_request device_payload json_answer prop_frames patron_wire.
# Builds build-fuzz (clang, libFuzzer, AddressSanitizer and UBSan) unless FUZZ_NO_BUILD=1.
# New inputs go to build-fuzz/corpus/TARGET (fuzz/corpus/TARGET stays as committed); a
# crashing input is written to build-fuzz/crashes/TARGET/. Exits non-zero on a finding.
# FUZZ_SEED=N makes the mutations repeat from run to run (the test suite's smoke runs).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [ $# -lt 1 ] || [ ! -d "fuzz/corpus/$1" ]; then
  echo "usage: $0 TARGET [SECONDS]   (targets: $(ls fuzz/corpus | xargs))" >&2
  exit 2
fi
target=$1
secs=${2:-60}
bin="$root/build-fuzz/fuzz/${target}_fuzz"

if [ "${FUZZ_NO_BUILD:-0}" != 1 ]; then
  # shellcheck source=scripts/configure.sh
  . scripts/configure.sh
  procurat_configure_fuzz build-fuzz
  cmake --build build-fuzz -j"${JOBS:-$(nproc)}" --target "${target}_fuzz"
fi

work="$root/build-fuzz/corpus/$target"
crashes="$root/build-fuzz/crashes/$target"
mkdir -p "$work" "$crashes"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Inputs as large as the service takes: the HTTP target up to its header limit and more
# (1 MiB), so that a parser that grows worse than linearly shows as a slow unit (reported
# above 2 s) or a time-out (20 s), a finding like a crash.
case "$target" in
  http_request) max_len=1100000 ;;
  *) max_len=8192 ;;
esac
# The service's console lines would drown libFuzzer's own output (which it keeps).
exec "$bin" -max_total_time="$secs" -timeout="${FUZZ_TIMEOUT:-20}" -report_slow_units=2 \
  -rss_limit_mb=2560 -max_len="$max_len" \
  -close_fd_mask=3 -print_final_stats=1 ${FUZZ_SEED:+-seed="$FUZZ_SEED"} -artifact_prefix="$crashes/" "$work" "fuzz/corpus/$target"
