#!/usr/bin/env bash
# Builds the C++ suites under a sanitizer in a folder of its own and runs them through CTest.
# For developers: CI does not run it (a run takes far longer than the ordinary suites).
#
#   scripts/sanitize.sh asan|tsan [suite folder...] [-- ctest arguments...]
#
#   asan  AddressSanitizer (with LeakSanitizer) and UndefinedBehaviorSanitizer, in build-asan;
#         runs the internal/ and testing/ suites unless folders are named.
#   tsan  ThreadSanitizer, in build-tsan; runs the app/ suites (the App's workers, queue,
#         scheduler and concerns) unless folders are named.
#
# A suite folder is a source folder with tests (internal, internal/git, testing, app, ...).
# Every sanitized process, the tests and the children they start (the executable's own modes
# such as context-server, the fake tools), writes its reports to a file of its own in
# <build folder>/sanitizer-logs (cmake/sanitizer_options.cpp), so a child's report is not lost
# with its standard error. The script fails when a test failed or any report was written, and
# prints each report's summary line.
#
# Left out of every run: the tests labelled window, frontend and e2e. They drive GTK and
# WebKitGTK (or a browser through Node), whose libraries are not instrumented: ThreadSanitizer
# cannot see their locks and reports races that are not there, LeakSanitizer reports the
# toolkits' own caches, and the page code they test is not C++.
#
# SANITIZE_JOBS (default 3) bounds the compilers and the tests run at once, SANITIZE_LOAD
# (default: cores + 1) the load under which the build starts another compiler; sanitized builds
# need far more memory per compiler than ordinary ones.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: scripts/sanitize.sh asan|tsan [suite folder...] [-- ctest arguments...]" >&2
  exit 2
}

mode=${1:-}
shift || true
case "$mode" in
  asan)
    option=TAMBERLOW_ASAN
    default_folders=(internal testing)
    ;;
  tsan)
    option=TAMBERLOW_TSAN
    default_folders=(app)
    ;;
  *) usage ;;
esac

folders=()
while (($# > 0)) && [[ "$1" != -- ]]; do
  folders+=("${1%/}")
  shift
done
[[ "${1:-}" == -- ]] && shift
ctest_args=("$@")
((${#folders[@]} > 0)) || folders=("${default_folders[@]}")
for folder in "${folders[@]}"; do
  if [[ ! -f "$folder/CMakeLists.txt" ]]; then
    echo "sanitize: $folder is not a source folder of the build" >&2
    exit 2
  fi
done

# GoogleTest tests left out of the runs, by name (GTEST_FILTER patterns), each with the reason.
# Keep this list short: a finding belongs mended, not here.
skipped_asan=(
  # They kill the program with SIGSEGV to stand for a crash; a sanitizer takes the signal for a
  # fault of its own, writes a report and ends the program with its own exit code instead.
  UpdateRollbackTest.AVersionThatCrashesBeforeItsPageLoadsGivesWayAtItsNextStart
  UpdateRollbackTest.AStartWhileTheFirstWindowComesUpLeavesTheTrialAlone
)
skipped_tsan=(
  # (internal/process) Forks the threaded test process and runs the runner in the copy, which
  # ThreadSanitizer does not support: the copy ends at its first new thread with a report.
  RunnerTest.AChildEndsWhenTheProcessThatStartedItIsKilled
  # As under asan: a SIGSEGV sent to stand for a crash.
  UpdateRollbackTest.AVersionThatCrashesBeforeItsPageLoadsGivesWayAtItsNextStart
  UpdateRollbackTest.AStartWhileTheFirstWindowComesUpLeavesTheTrialAlone
)

jobs=${SANITIZE_JOBS:-3}
load=${SANITIZE_LOAD:-$(($(nproc) + 1))}
dir=build-$mode
logs=$dir/sanitizer-logs

# GCC 12's ThreadSanitizer expects the address-space layout of kernels that randomise at most
# 28 bits of mmap addresses; with more it ends every program at once ("unexpected memory
# mapping"). Running without address randomisation avoids that.
launcher=()
if [[ "$mode" == tsan ]]; then
  bits=$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 0)
  if ((bits > 28)); then
    if ! setarch "$(uname -m)" -R true 2>/dev/null; then
      echo "sanitize: vm.mmap_rnd_bits is $bits and setarch -R is refused here;" \
        "ThreadSanitizer needs 28 or less (sysctl vm.mmap_rnd_bits=28)" >&2
      exit 1
    fi
    echo "sanitize: vm.mmap_rnd_bits is $bits: running without address randomisation (setarch -R)"
    launcher=(setarch "$(uname -m)" -R)
  fi
fi

scripts/setup.sh

started=$(date +%s)
cmake -S . -B "$dir" -G Ninja -D"$option"=ON -DTAMBERLOW_BENCHMARKS=OFF >/dev/null
cmake --build "$dir" -j"$jobs" -- -l "$load"
built=$(date +%s)
echo "sanitize: $mode build took $((built - started)) s"

mkdir -p "$logs"
find "$logs" -mindepth 1 -delete

skipped_name="skipped_$mode[@]"
skipped=("${!skipped_name}")
if ((${#skipped[@]} > 0)); then
  filter=$(IFS=:; echo "${skipped[*]}")
  export GTEST_FILTER="-$filter"
  echo "sanitize: left out: ${skipped[*]}"
fi

status=0
for folder in "${folders[@]}"; do
  echo "sanitize: $mode: the suites of $folder/"
  "${launcher[@]}" ctest --test-dir "$dir/$folder" --output-on-failure -j"$jobs" \
    --timeout 1800 -LE '^(window|frontend|e2e)$' "${ctest_args[@]}" || status=$?
done
ended=$(date +%s)
echo "sanitize: $mode tests took $((ended - built)) s"

mapfile -t reports < <(find "$logs" -type f | sort)
if ((${#reports[@]} > 0)); then
  echo "sanitize: ${#reports[@]} sanitizer report file(s) in $logs:" >&2
  for report in "${reports[@]}"; do
    summary=$(grep -m1 '^SUMMARY:' "$report" || head -n1 "$report")
    echo "  $(basename "$report"): $summary" >&2
  done
  status=1
fi
exit $status
