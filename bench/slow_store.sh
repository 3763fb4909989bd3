#!/usr/bin/env bash
# The slow-store benchmark: pair builds whose ZPK output is a FIFO drained at a few MB/s (as a USB
# stick or a network share takes data), of a 200 MB file alone and beside 2,000 small files, on 1, 4
# and every core. It prints each build's wall time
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

# Two trees: one 200 MB file, half of it noise that does not compress; and the same file with 2,000
# small files beside it.
base=$cache/slow-store
if [ "$(cat "$base/done" 2>/dev/null)" != 2 ]; then
  say "bench: slow store: making the trees in $base"
  rm -rf "$base"
  mkdir -p "$base/one" "$base/many/small"
  { head -c 100000000 /dev/urandom; yes 'a line of text that packs well, 0123456789' | head -c 100000000 || true; } \
    >"$base/one/large.bin"
  ln "$base/one/large.bin" "$base/many/large.bin"
  for i in $(seq 1 2000); do head -c $((i * 37 % 20000)) /dev/urandom >"$base/many/small/f$i"; done
  echo 2 >"$base/done"
fi
work=$base/work
rm -rf "$work"
mkdir -p "$work"

cores=$(nproc)
echo
echo "== slow store: builds into a FIFO drained at $rate MB/s"
printf '%-36s %8s %8s %-12s %s\n' "run" "wall s" "peak" "<= limit" "same"
for kind in one many; do
  tree=$base/$kind
  rm -rf "$work"
  mkdir -p "$work"
  (cd "$work" && taskset -c 0 "$vorlix" -b ref.zpk "$tree" >ref.txt </dev/null)
  files=$(find "$tree" -type f | wc -l)
  for k in 1 4 "$cores"; do
    [ "$k" -le "$cores" ] || continue
    cpus=0
    [ "$k" = 1 ] || cpus=0-$((k - 1))
    rm -f "$work/a.zpk" "$work/a.zdx" "$work/drained.zpk"
    mkfifo "$work/a.zpk"
    "$helpers/bench_drain" "$work/a.zpk" "$work/drained.zpk" "$rate" &
    drain=$!
    # The FIFO at the output's name is asked about; y writes into it.
    (cd "$work" && echo y | taskset -c "$cpus" "$helpers/bench_measure" "$work/measure.txt" "$vorlix" -b a.zpk \
      "$tree" >"$work/out.txt")
    wait "$drain"
    cp "$work/a.zdx" "$work/drained.zdx" 2>/dev/null || true
    read -r wall _ _ rss status <"$work/measure.txt"
    peak=$(awk -v k="$rss" 'BEGIN { printf "%.1f", k / 1024 }')
    bound=$((64 + 8 * k))
    label="$files files, $(du -sm "$tree" | cut -f1) MiB, $k cores"
    if awk -v v="$peak" -v l="$bound" 'BEGIN { exit !(v <= l) }'; then
      memory="<=$bound ok"
    else
      memory="<=$bound OVER"
      [ -z "${VORLIX_BENCH_MISSED:-}" ] || echo "slow store, $label: peak memory $peak, target <= $bound" \
        >>"$VORLIX_BENCH_MISSED"
    fi
    same=yes
    if [ "$status" != 0 ] || ! "$helpers/bench_same_archive" "$work/ref.zpk" "$work/drained.zpk"; then same=NO; fi
    printf '%-36s %8.3f %8s %-12s %s\n' "$label" "$wall" "$peak" "$memory" "$same"
  done
done
rm -rf "$work"
