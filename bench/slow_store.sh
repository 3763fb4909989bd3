#!/usr/bin/env bash
# The slow-store benchmark: pair builds whose ZPK output is a FIFO drained at a few MB/s (as a USB
# stick or a network share takes data), on 1, 4 and every core. It prints each build's wall time
# and peak memory against 64 MiB + 8 MiB per core, and checks that the drained store is the one a
# one-core build writes to a file. bench/run.sh runs it after its table; it also runs alone.
#
# Usage: bash bench/slow_store.sh
# Environment:
#   VORLIX_BENCH_DIR      cache and work folder (default /tmp/vorlix-bench), outside the repo
#   VORLIX_BENCH_BUILD    build folder (default <repo>/build-bench)
#   VORLIX_BENCH_TOOL     the vorlix to measure (default the one built in the build folder)
#   VORLIX_BENCH_DRAIN    megabytes per second the store takes (default 8)
#   VORLIX_BENCH_MISSED   a file to which a peak over the limit is added (bench/run.sh's summary)
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VORLIX_BENCH_BUILD:-$repo/build-bench}
cache=${VORLIX_BENCH_DIR:-/tmp/vorlix-bench}
rate=${VORLIX_BENCH_DRAIN:-8}
say() { printf '%s\n' "$*" >&2; }

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORLIX_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target vorlix bench_drain bench_measure bench_same_archive >/dev/null
vorlix=${VORLIX_BENCH_TOOL:-$build/vorlix}
helpers=$build/bench

# The tree: one 200 MB file, half of it noise that does not compress, and 2,000 small files.
tree=$cache/slow-store/tree
if [ "$(cat "$cache/slow-store/done" 2>/dev/null)" != 1 ]; then
  say "bench: slow store: making the tree in $tree"
  rm -rf "$cache/slow-store"
  mkdir -p "$tree/small"
  { head -c 100000000 /dev/urandom; yes 'a line of text that packs well, 0123456789' | head -c 100000000 || true; } \
    >"$tree/large.bin"
  for i in $(seq 1 2000); do head -c $((i * 37 % 20000)) /dev/urandom >"$tree/small/f$i"; done
  echo 1 >"$cache/slow-store/done"
fi
work=$cache/slow-store/work
rm -rf "$work"
mkdir -p "$work"

cores=$(nproc)
say "bench: slow store: the one-core build into a file"
(cd "$work" && taskset -c 0 "$vorlix" -b ref.zpk "$tree" >ref.txt </dev/null)

echo
echo "== slow store: builds into a FIFO drained at $rate MB/s ($(du -sm "$tree" | cut -f1) MiB tree)"
printf '%-20s %8s %8s %-12s %s\n' "run" "wall s" "peak" "<= limit" "same"
for k in 1 4 "$cores"; do
  [ "$k" -le "$cores" ] || continue
  cpus=0
  [ "$k" = 1 ] || cpus=0-$((k - 1))
  rm -f "$work/a.zpk" "$work/a.zdx" "$work/drained.zpk"
  mkfifo "$work/a.zpk"
  "$helpers/bench_drain" "$work/a.zpk" "$work/drained.zpk" "$rate" &
  drain=$!
  # The FIFO at the output's name is asked about; y writes into it.
  (cd "$work" && echo y | taskset -c "$cpus" "$helpers/bench_measure" "$work/measure.txt" "$vorlix" -b a.zpk "$tree" \
    >"$work/out.txt")
  wait "$drain"
  cp "$work/a.zdx" "$work/drained.zdx" 2>/dev/null || true
  read -r wall _ _ rss status <"$work/measure.txt"
  peak=$(awk -v k="$rss" 'BEGIN { printf "%.1f", k / 1024 }')
  bound=$((64 + 8 * k))
  if awk -v v="$peak" -v l="$bound" 'BEGIN { exit !(v <= l) }'; then
    memory="<=$bound ok"
  else
    memory="<=$bound OVER"
    [ -z "${VORLIX_BENCH_MISSED:-}" ] || echo "slow store, $k cores: peak memory $peak, target <= $bound" \
      >>"$VORLIX_BENCH_MISSED"
  fi
  same=yes
  if [ "$status" != 0 ] || ! "$helpers/bench_same_archive" "$work/ref.zpk" "$work/drained.zpk"; then same=NO; fi
  printf '%-20s %8.3f %8s %-12s %s\n' "build, $k cores" "$wall" "$peak" "$memory" "$same"
done
rm -rf "$work"
