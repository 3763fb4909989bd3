#!/usr/bin/env bash
# CI, hostile input: the whole test suite (unit, end-to-end with the bad-input matrix, corpus
# replay) built with AddressSanitizer and UndefinedBehaviorSanitizer, the corpus replayed under
# valgrind (which sees reads of memory never written, as the sanitizers do not), then a short
# bounded run of every libFuzzer target. Any report or finding fails.
set -euo pipefail
cd "$(dirname "$0")/.."

export DEBIAN_FRONTEND=noninteractive
need=()
for pkg in clang libclang-rt-14-dev valgrind; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${need[@]}"
fi

# Every report aborts, so a test sees a signal and never mistakes a report for the tool's own exit
# status 1 (both sanitizers exit with 1 by default). Leak checking stays on: a run that ends through
# exit leaves its streams open on purpose, but they stay reachable (from the C library's list of
# open streams, the buffers from their globals), so only a real leak is reported.
export ASAN_OPTIONS=abort_on_error=1:halt_on_error=1:detect_leaks=1:strict_string_checks=1:check_initialization_order=1
export UBSAN_OPTIONS=abort_on_error=1:halt_on_error=1:print_stacktrace=1

start=$SECONDS

echo "== sanitizer build and test suite"
cmake -S . -B build-ci-sanitize -G Ninja -DVORLIX_SANITIZE=ON
cmake --build build-ci-sanitize
ctest --test-dir build-ci-sanitize --output-on-failure -j "$(nproc)"

echo "== corpus replay under valgrind"
cmake -S . -B build-ci-valgrind -G Ninja -DVORLIX_TESTS=OFF
targets=(member_decode index_entry wildcard extract_pair extract_dat test_pair update_pair)
# The test and update targets take the pair extraction's inputs, and its corpus.
corpus_of() { case $1 in test_pair | update_pair) echo extract_pair ;; *) echo "$1" ;; esac; }
cmake --build build-ci-valgrind --target "${targets[@]/#/vorlix_replay_}"
# A test decodes every member in full, so an input whose member fills a file to the harness's size
# cap costs minutes under valgrind in that target: it is left to the native and sanitizer replays of
# the test suite. (Looping chains cost one lap in every target.)
for target in "${targets[@]}"; do
  corpus=tests/fuzz/corpus/"$(corpus_of "$target")"
  case $target in
    test_pair | update_pair)
      light=$(mktemp -d)
      for input in "$corpus"/*; do
        case $(basename "$input") in
          regression-failed-write-over-existing-file) ;;
          *) ln -s "$PWD/$input" "$light/" ;;
        esac
      done
      corpus=$light
      ;;
  esac
  valgrind -q --error-exitcode=99 --track-origins=yes \
    build-ci-valgrind/vorlix_replay_"$target" "$corpus" 2>&1 | grep -v '^replay ' || exit 1
done

echo "== libFuzzer targets"
cmake -S . -B build-ci-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DVORLIX_FUZZ=ON -DVORLIX_TESTS=OFF
cmake --build build-ci-fuzz

# A chain walk costs at most its store and what it writes, but a few bytes of index can name a
# member that fills a file to the harness's size cap: the timeout that counts as a finding is 25 s
# a run. The pair target runs each input twice (on one worker and on many), so its timeout is twice
# that.
# Each target runs from a copy of its corpus, so the repository stays as it is; what a run finds is
# kept in build-ci-fuzz/findings/<target>/ (crash-*, leak-*, oom-*, timeout-*), to be added to the
# corpus once fixed. Files are made in a memory-backed folder when there is one.
fuzz_tmp=$(mktemp -d "$([ -d /dev/shm ] && echo /dev/shm || echo "${TMPDIR:-/tmp}")/vorlix_fuzz.XXXXXX")
trap 'rm -rf "$fuzz_tmp"' EXIT
failed=0
for target in "${targets[@]}"; do
  work="$PWD/build-ci-fuzz/work/$target"
  findings="$PWD/build-ci-fuzz/findings/$target"
  rm -rf "$work" "$findings"
  mkdir -p "$work" "$findings"
  cp tests/fuzz/corpus/"$(corpus_of "$target")"/* "$work"/
  # Drivers return what they made, an early end included: every target is checked for leaks.
  leaks=1
  time_limit=25
  max_len=65536
  # The pair targets' seeds with large members far into the index hold a few thousand entries.
  case $target in extract_pair | test_pair | update_pair) time_limit=50 max_len=262144 ;; esac
  echo "-- $target"
  if ! TMPDIR="$fuzz_tmp" ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=$leaks" \
      build-ci-fuzz/vorlix_fuzz_"$target" -max_total_time=12 -max_len=$max_len -detect_leaks=$leaks \
      -rss_limit_mb=2560 -malloc_limit_mb=1024 -timeout=$time_limit -close_fd_mask=1 -print_final_stats=1 \
      -artifact_prefix="$findings/" "$work" 2>"$findings/log.txt"; then
    failed=1
    tail -n 60 "$findings/log.txt"
    echo "!! $target found a fault: $(ls "$findings")"
  else
    grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$findings/log.txt" || true
  fi
done

echo "== hostile-input checks took $((SECONDS - start)) s"
exit $failed
