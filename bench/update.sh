#!/usr/bin/env bash
# The update benchmark: 10 changed files of 1 MiB put into an archive pair of about 700 MB and
# 5,000 entries with -u, on one core and on every core, against what the work costs at least:
# copying the pair with cp plus encoding those files (a build of them alone, on one core). The
# update makes its outputs durable (fsync) before it renames them over the old pair, so the copy it
# is held against is cp over an old pair followed by sync of the copies; cp alone is shown beside it. The target is 1.3 times that. It also times a test (-t) of the archive on one core and on every core.
# A delete (-d) of 10 entries is held against the same copy without the encoding, at the same
# target; a listing with sizes (-l -v) is timed beside the test.
# It checks that the update on every core writes the one-core update's pair and that the updated
# pair equals a fresh build of the changed tree. bench/run.sh runs it after its table; it also runs
# alone.
#
# Usage: bash bench/update.sh
# Environment:
#   VORLIX_BENCH_DIR      cache and work folder (default /tmp/vorlix-bench), outside the repo
#   VORLIX_BENCH_BUILD    build folder (default <repo>/build-bench)
#   VORLIX_BENCH_TOOL     the vorlix to measure (default the one built in the build folder)
#   VORLIX_BENCH_REPEAT   runs of every timed command, the fastest kept (default 2)
#   VORLIX_BENCH_MISSED   a file to which a missed target is added (bench/run.sh's summary)
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VORLIX_BENCH_BUILD:-$repo/build-bench}
cache=${VORLIX_BENCH_DIR:-/tmp/vorlix-bench}
repeat=${VORLIX_BENCH_REPEAT:-2}
say() { printf '%s\n' "$*" >&2; }

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORLIX_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target vorlix bench_measure bench_same_archive >/dev/null
vorlix=${VORLIX_BENCH_TOOL:-$build/vorlix}
helpers=$build/bench
cores=$(nproc)

# The tree: 5,000 files of 150,000 bytes, mostly noise (as compressed textures and sounds are) and
# one in ten text that packs well; the archive built from it, and the 10 changed files of 1 MiB
# under names of the tree.
dir=$cache/update
tree=$dir/tree
if [ "$(cat "$dir/done" 2>/dev/null)" != 2 ]; then
  say "bench: update: making the tree and its archive in $dir"
  rm -rf "$dir"
  mkdir -p "$tree"
  for d in $(seq 0 49); do
    mkdir -p "$tree/d$d"
    head -c $((100 * 150000)) /dev/urandom | split -b 150000 -d -a 3 - "$tree/d$d/f"
    for i in 000 010 020 030 040 050 060 070 080 090; do
      yes "line $d $i of text that packs well, 0123456789 abcdefghij" | head -c 150000 >"$tree/d$d/f$i" || true
    done
  done
  mkdir -p "$dir/changes"
  for k in $(seq 0 9); do
    mkdir -p "$dir/changes/d$((k * 5))"
    { head -c 524288 /dev/urandom; yes "changed $k, a line that packs well" | head -c 524288 || true; } \
      >"$dir/changes/d$((k * 5))/f0$((k + 10))"
  done
  (cd "$dir" && taskset -c 0 "$vorlix" -b game.zpk "$tree" >/dev/null </dev/null)
  # The changed tree, built fresh: what the update must give.
  cp -r "$tree" "$dir/changed-tree"
  cp -r "$dir/changes/." "$dir/changed-tree/"
  (cd "$dir" && taskset -c 0 "$vorlix" -b fresh.zpk "$dir/changed-tree" >/dev/null </dev/null)
  rm -rf "$dir/changed-tree"
  echo 2 >"$dir/done"
fi
work=$dir/work
rm -rf "$work"
mkdir -p "$work/copy"
cat "$dir/game.zpk" "$dir/game.zdx" >/dev/null  # the pair in the page cache

# best NAME CPUS SETUP COMMAND...: the fastest wall time of $repeat runs (SETUP untimed before each)
# as T[NAME], the highest peak as P[NAME].
declare -A T P
best() {
  local name=$1 cpus=$2 setup=$3 i wall rss status pin=()
  shift 3
  [ "$cpus" = all ] || pin=(taskset -c "$cpus")
  for ((i = 0; i < repeat; i++)); do
    eval "$setup"
    sync
    (cd "$work" && "${pin[@]}" "$helpers/bench_measure" "$work/measure.txt" "$@" >"$work/$name.txt" </dev/null)
    read -r wall _ _ rss status <"$work/measure.txt"
    [ "$status" = 0 ] || [ "$name" = test1 ] || [ "$name" = testN ] || { say "bench: update: $name failed"; exit 1; }
    if [ "$i" = 0 ] || awk -v a="$wall" -v b="${T[$name]}" 'BEGIN { exit !(a < b) }'; then T[$name]=$wall; fi
    local peak=${P[$name]:-0}
    P[$name]=$(awk -v k="$rss" -v p="$peak" 'BEGIN { v = k / 1024; printf "%.1f", (v > p ? v : p) }')
  done
}

restore='cp "$dir/game.zpk" "$dir/game.zdx" "$work/"'
say "bench: update: cp of the pair, the changed files encoded, updates on 1 and $cores cores"
best cp 0 'rm -f "$work/copy/game.zpk" "$work/copy/game.zdx"' cp "$dir/game.zpk" "$dir/game.zdx" "$work/copy/"
# Over an old pair, as the update replaces one: the old pages are given back in both.
best cp_sync 0 'cp "$dir/game.zpk" "$dir/game.zdx" "$work/copy/"' \
  bash -c 'cp "$1/game.zpk" "$1/game.zdx" "$2/" && sync "$2/game.zpk" "$2/game.zdx"' _ "$dir" "$work/copy"
cp_pair=${T[cp_sync]}
best encode 0 'rm -f "$work/enc.zpk" "$work/enc.zdx"' "$vorlix" -b enc.zpk "$dir/changes"
floor=$(awk -v a="$cp_pair" -v b="${T[encode]}" 'BEGIN { printf "%.4f", a + b }')

same=yes
best update1 0 "$restore" "$vorlix" -u game.zpk "$dir/changes"
"$helpers/bench_same_archive" "$dir/fresh.zpk" "$work/game.zpk" || same=NO
cp "$work/game.zpk" "$work/one.zpk"
cp "$work/game.zdx" "$work/one.zdx"
best updateN all "$restore" "$vorlix" -u game.zpk "$dir/changes"
"$helpers/bench_same_archive" "$work/one.zpk" "$work/game.zpk" || same=NO
cmp -s "$work/update1.txt" "$work/updateN.txt" || { same=NO; say "bench: update: the lines differ"; }

best test1 0 : "$vorlix" -t game.zpk x
best testN all : "$vorlix" -t game.zpk x
cmp -s "$work/test1.txt" "$work/testN.txt" || { same=NO; say "bench: update: the test's lines differ"; }
best list1 0 : "$vorlix" -l -v game.zpk x
best listN all : "$vorlix" -l -v game.zpk x
cmp -s "$work/list1.txt" "$work/listN.txt" || { same=NO; say "bench: update: the listing's lines differ"; }

# The delete of the 10 entries f010 to f019 of d0, on one core and on every core: the same pair.
best delete1 0 "$restore" "$vorlix" -d -f "d0/f01?" game.zpk x
cp "$work/game.zpk" "$work/one.zpk"
cp "$work/game.zdx" "$work/one.zdx"
best deleteN all "$restore" "$vorlix" -d -f "d0/f01?" game.zpk x
"$helpers/bench_same_archive" "$work/one.zpk" "$work/game.zpk" || same=NO
cmp -s "$work/delete1.txt" "$work/deleteN.txt" || { same=NO; say "bench: update: the delete's lines differ"; }
grep -q '^- [0-9]* kept, 10 deleted$' "$work/delete1.txt" || { same=NO; say "bench: update: the delete took other entries"; }

echo
echo "== update: 10 changed files of 1 MiB into a pair of $(du -m "$dir/game.zpk" | cut -f1) MiB and" \
     "$(sed -n 's/^- \([0-9]*\) files found$/\1/p' "$work/update1.txt") entries (same: $same)"
printf '%-24s %8s %8s  %-40s %8s %6s  %s\n' "run" "wall s" "peak" "baseline" "base s" "ratio" "target"
for k in 1 N; do
  label="update, 1 core"
  [ "$k" = 1 ] || label="update, $cores cores"
  ratio=$(awk -v a="${T[update$k]}" -v b="$floor" 'BEGIN { printf "%.2f", a / b }')
  verdict="<= 1.30 ok"
  if ! awk -v r="$ratio" 'BEGIN { exit !(r <= 1.30) }'; then
    verdict="<= 1.30 MISSED"
    [ -z "${VORLIX_BENCH_MISSED:-}" ] || echo "$label: $ratio, target <= 1.30" >>"$VORLIX_BENCH_MISSED"
  fi
  printf '%-24s %8.3f %8s  %-40s %8.3f %6s  %s\n' "$label" "${T[update$k]}" "${P[update$k]}" \
    "cp over a pair + sync, + encoding" "$floor" "$ratio" "$verdict"
done
for k in 1 N; do
  label="delete, 1 core"
  [ "$k" = 1 ] || label="delete, $cores cores"
  ratio=$(awk -v a="${T[delete$k]}" -v b="$cp_pair" 'BEGIN { printf "%.2f", a / b }')
  verdict="<= 1.30 ok"
  if ! awk -v r="$ratio" 'BEGIN { exit !(r <= 1.30) }'; then
    verdict="<= 1.30 MISSED"
    [ -z "${VORLIX_BENCH_MISSED:-}" ] || echo "$label: $ratio, target <= 1.30" >>"$VORLIX_BENCH_MISSED"
  fi
  printf '%-24s %8.3f %8s  %-40s %8.3f %6s  %s\n' "$label" "${T[delete$k]}" "${P[delete$k]}" \
    "cp over a pair + sync" "$cp_pair" "$ratio" "$verdict"
done
printf '%-24s %8.3f\n' "cp of the pair" "${T[cp]}"
printf '%-24s %8.3f\n' "cp over a pair + sync" "$cp_pair"
printf '%-24s %8.3f %8s\n' "encoding the 10 files" "${T[encode]}" "${P[encode]}"
printf '%-24s %8.3f %8s\n' "test (-t), 1 core" "${T[test1]}" "${P[test1]}"
printf '%-24s %8.3f %8s\n' "test (-t), $cores cores" "${T[testN]}" "${P[testN]}"
printf '%-24s %8.3f %8s\n' "listing (-l -v), 1 core" "${T[list1]}" "${P[list1]}"
printf '%-24s %8.3f %8s\n' "listing (-l -v), $cores c" "${T[listN]}" "${P[listN]}"
rm -rf "$work"
[ "$same" = yes ]
