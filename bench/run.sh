#!/usr/bin/env bash
# The speed benchmark: builds vorlix in Release, prepares two corpora in a cache folder outside the
# repository, times the tool's pair build, extraction and listing on one core, two cores and every
# core beside baselines measured in the same run, checks every extracted tree against its source,
# and prints one table of figures and ratios.
#
# Usage: bash bench/run.sh
# Environment:
#   VORLIX_BENCH_DIR      cache and work folder (default /tmp/vorlix-bench); must lie outside the repo
#   VORLIX_BENCH_BUILD    build folder (default <repo>/build-bench)
#   VORLIX_BENCH_REV      a git revision to measure instead of the work tree (e.g. HEAD): it is
#                         exported into the cache folder and built there, in <cache>/build-<rev>
#   VORLIX_BENCH_PACKAGE  Debian game data package of the real tree (default wesnoth-1.16-data)
#   VORLIX_BENCH_CORPORA  which corpora to run (default "synthetic real")
#   VORLIX_BENCH_REPEAT   runs of every timed command, the fastest kept (default 2)
set -euo pipefail

run_start=$(date +%s)
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VORLIX_BENCH_BUILD:-$repo/build-bench}
cache=${VORLIX_BENCH_DIR:-/tmp/vorlix-bench}
package=${VORLIX_BENCH_PACKAGE:-wesnoth-1.16-data}
corpora=${VORLIX_BENCH_CORPORA:-synthetic real}
repeat=${VORLIX_BENCH_REPEAT:-2}

mkdir -p "$cache"
cache=$(cd "$cache" && pwd -P)
case "$cache/" in
  "$(cd "$repo" && pwd -P)"/*)
    echo "bench: the cache folder $cache lies inside the repository; set VORLIX_BENCH_DIR" >&2
    exit 1
    ;;
esac

say() { printf '%s\n' "$*" >&2; }
less() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a < b) }'; }

# --- tools -----------------------------------------------------------------------------------------
need=()
command -v cmake >/dev/null || need+=(cmake)
command -v ninja >/dev/null || need+=(ninja-build)
command -v g++ >/dev/null || need+=(g++)
[ -f /usr/include/zlib.h ] || need+=(zlib1g-dev)
command -v taskset >/dev/null || need+=(util-linux)
command -v gzip >/dev/null || need+=(gzip)
command -v diff >/dev/null || need+=(diffutils)
if [ ${#need[@]} -gt 0 ]; then
  say "bench: installing ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >/dev/null
  apt-get install -y -q --no-install-recommends "${need[@]}" >/dev/null
fi

# What is measured: the work tree as it stands, or one revision exported from git.
source=$repo
if [ -n "${VORLIX_BENCH_REV:-}" ]; then
  commit=$(git -C "$repo" rev-parse --short "$VORLIX_BENCH_REV^{commit}")
  source=$cache/source-$commit
  build=$cache/build-$commit
  if [ ! -f "$source/CMakeLists.txt" ]; then
    rm -rf "$source"
    mkdir -p "$source"
    git -C "$repo" archive "$commit" | tar -x -C "$source"
  fi
  measured="commit $commit"
else
  measured="work tree at commit $(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown)"
  if [ -n "$(git -C "$repo" status --porcelain 2>/dev/null)" ]; then
    measured="$measured, with uncommitted changes"
  fi
fi

say "bench: building vorlix (Release) from $source in $build"
cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORLIX_TESTS=OFF >/dev/null
cmake --build "$build" --target vorlix zlib_kernel bench_corpus bench_measure >/dev/null
vorlix=$build/vorlix
kernel=$build/bench/zlib_kernel
measure=$build/bench/bench_measure
cores=$(nproc)
two_cores=0,1
[ "$cores" -ge 2 ] || two_cores=0

# --- corpora ---------------------------------------------------------------------------------------
# Each corpus is a folder "tree" under its cache folder, made once and kept; a stamp beside the
# tree says it is complete.

prepare_synthetic() {
  local dir=$cache/synthetic
  local stamp
  stamp=$(sha1sum "$source/bench/make_corpus.cpp" | cut -c1-16)
  if [ "$(cat "$dir/done" 2>/dev/null)" != "$stamp" ]; then
    say "bench: generating the synthetic corpus in $dir"
    rm -rf "$dir"
    mkdir -p "$dir"
    "$build/bench/bench_corpus" "$dir/tree"
    tar -cf - -C "$dir/tree" . | gzip -1 >"$dir/tree.tar.gz"
    echo "$stamp" >"$dir/done"
  fi
}

# The real tree: a Debian game data package, downloaded and unpacked in the cache folder. Its
# links point into other packages and dangle, so they go; so do empty folders, which an archive
# cannot hold.
prepare_real() {
  local dir=$cache/real-$package
  [ "$(cat "$dir/done" 2>/dev/null)" = "$package" ] && return 0
  say "bench: fetching $package into $dir"
  rm -rf "$dir"
  mkdir -p "$dir/deb"
  if ! (cd "$dir/deb" && apt-get download "$package" >/dev/null 2>&1); then
    apt-get update -q >/dev/null 2>&1 || true
    if ! (cd "$dir/deb" && apt-get download "$package" >/dev/null 2>&1); then
      say "bench: apt-get download $package failed; the real tree is skipped"
      return 1
    fi
  fi
  dpkg-deb -x "$dir"/deb/*.deb "$dir/tree"
  find "$dir/tree" -type l -delete
  find "$dir/tree" -mindepth 1 -type d -empty -delete
  tar -cf - -C "$dir/tree" . | gzip -1 >"$dir/tree.tar.gz"
  rm -rf "$dir/deb"
  echo "$package" >"$dir/done"
}

# --- measuring -------------------------------------------------------------------------------------
# timed NAME CPUS COMMAND...: runs the command pinned to CPUS ("all" for no pinning) after a sync,
# $repeat times, and keeps the fastest run's wall and user+sys time as R_wall[NAME] and
# R_cpu[NAME], and the highest peak RSS of all runs as R_rss[NAME] (MiB). The shell text in $before runs before every run, the one in
# $after after it (both untimed).
declare -A R_wall R_cpu R_rss
before=:
after=:
timed() {
  local name=$1 cpus=$2
  shift 2
  local pin=() i wall user sys rss status
  [ "$cpus" = all ] || pin=(taskset -c "$cpus")
  for ((i = 0; i < repeat; i++)); do
    eval "$before"
    sync
    if ! "${pin[@]}" "$measure" "$work/measure.txt" "$@"; then
      say "bench: $name failed: $*"
      exit 1
    fi
    eval "$after"
    read -r wall user sys rss status <"$work/measure.txt"
    if [ "$i" = 0 ] || less "$wall" "${R_wall[$name]}"; then
      R_wall[$name]=$wall
      R_cpu[$name]=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.4f", u + s }')
    fi
    rss=$(awk -v k="$rss" 'BEGIN { printf "%.1f", k / 1024 }')
    if [ "$i" = 0 ] || less "${R_rss[$name]}" "$rss"; then R_rss[$name]=$rss; fi
  done
}

# timed_tool NAME CPUS ARGUMENTS...: the tool timed, its own output sent to /dev/null.
timed_tool() {
  local name=$1 cpus=$2
  shift 2
  timed "$name" "$cpus" bash -c 'exec "$0" "$@" >/dev/null </dev/null' "$vorlix" "$@"
}

# Checks that an extracted tree equals its source, byte for byte and file for file.
same_tree() {
  if ! diff -r "$1" "$2" >"$work/diff.txt" 2>&1; then
    say "bench: the extracted tree $2 differs from $1:"
    head -20 "$work/diff.txt" >&2
    exit 1
  fi
}

# The listing of an archive pair, without the lines that name its files.
listing_of() { "$vorlix" -l "$1" "$work/none" </dev/null | grep -v '^- open'; }

# Checks that a build made the same archive as the one-core build: the same ZPK bytes and the same
# listing (the ZDX differs only in its build times).
same_archive() {
  if ! cmp -s "$1" "$2" || ! cmp -s <(listing_of "$1") <(listing_of "$2"); then
    say "bench: the archive $2 differs from $1"
    exit 1
  fi
}

bench_corpus() {
  local corpus=$1 tree=$2 targz=$3
  work=$cache/work-$corpus
  rm -rf "$work"
  mkdir -p "$work"

  say "bench: $corpus: warming the page cache with one read of the tree"
  tar -cf - -C "$tree" . | cat >/dev/null
  timed "$corpus.read" 0 bash -c 'tar -cf - -C "$1" . | cat >/dev/null' _ "$tree"

  # The kernel: the fastest of $repeat runs for each of its times.
  say "bench: $corpus: zlib kernel"
  local i key value
  for ((i = 0; i < repeat; i++)); do
    taskset -c 0 "$kernel" "$tree" >"$work/kernel.txt"
    while read -r key value; do
      case $key in
        *_wall | *_cpu)
          if [ "$i" = 0 ] || less "$value" "${K[$corpus.$key]}"; then K[$corpus.$key]=$value; fi
          ;;
        *) K[$corpus.$key]=$value ;;
      esac
    done <"$work/kernel.txt"
  done

  say "bench: $corpus: pair builds (1 core, cores $two_cores, all $cores)"
  before='rm -f "$work"/one.zpk "$work"/one.zdx'
  timed_tool "$corpus.build1" 0 -b "$work/one.zpk" "$tree"
  before='rm -f "$work"/other.zpk "$work"/other.zdx'
  after='same_archive "$work/one.zpk" "$work/other.zpk"'
  timed_tool "$corpus.build2" "$two_cores" -b "$work/other.zpk" "$tree"
  timed_tool "$corpus.buildN" all -b "$work/other.zpk" "$tree"
  rm -f "$work"/other.zpk "$work"/other.zdx
  local entries
  entries=$(listing_of "$work/one.zpk" | sed -n 's/^- \([0-9]*\) files found$/\1/p')
  if [ "$entries" != "${K[$corpus.files]}" ]; then
    say "bench: $corpus: the archive holds $entries entries, the tree ${K[$corpus.files]} files"
    exit 1
  fi
  K[$corpus.archive_bytes]=$(($(stat -c %s "$work/one.zpk") + $(stat -c %s "$work/one.zdx")))

  # The largest file alone, one core: the critical path of a build on many cores.
  local largest
  largest=$(find "$tree" -type f -printf '%s %p\n' | sort -n | tail -1 | cut -d' ' -f2-)
  mkdir -p "$work/largest"
  ln "$largest" "$work/largest/" 2>/dev/null || cp "$largest" "$work/largest/"
  before='rm -f "$work"/largest.zpk "$work"/largest.zdx'
  after=:
  timed_tool "$corpus.largest1" 0 -b "$work/largest.zpk" "$work/largest"
  rm -rf "$work/largest" "$work"/largest.zpk "$work"/largest.zdx

  say "bench: $corpus: listings"
  before=:
  timed_tool "$corpus.list1" 0 -l "$work/one.zpk" "$work/none"
  timed_tool "$corpus.listN" all -l "$work/one.zpk" "$work/none"

  say "bench: $corpus: extractions (1 core, cores $two_cores, all $cores), each checked against the tree"
  before='mkdir -p "$work/out"'
  after='same_tree "$tree" "$work/out"; rm -rf "$work/out"'
  timed_tool "$corpus.extract1" 0 "$work/one.zpk" "$work/out"
  timed_tool "$corpus.extract2" "$two_cores" "$work/one.zpk" "$work/out"
  timed_tool "$corpus.extractN" all "$work/one.zpk" "$work/out"
  rm -f "$work"/one.zpk "$work"/one.zdx

  say "bench: $corpus: baselines"
  before=:
  after='rm -rf "$work/copy"'
  timed "$corpus.cp" 0 cp -r "$tree" "$work/copy"
  after=:
  timed "$corpus.gzip" 0 bash -c 'tar -cf - -C "$1" . | gzip -1 >/dev/null' _ "$tree"
  before='mkdir -p "$work/untar"'
  after='rm -rf "$work/untar"'
  timed "$corpus.gunzip" 0 bash -c 'gzip -dc "$1" | tar -x -C "$2"' _ "$targz" "$work/untar"
  before=:
  after=:
  rm -rf "$work"
}

# --- the table -------------------------------------------------------------------------------------
num() { awk "BEGIN { printf \"%.${2:-2}f\", $1 }"; }  # num EXPRESSION [DECIMALS]
sec() { num "$1" 3; }
max() { awk -v a="$1" -v b="$2" 'BEGIN { print (a > b ? a : b) }'; }
# check RATIO OP LIMIT: the target and whether it is met.
check() {
  if awk -v v="$1" -v l="$3" "BEGIN { exit !(v $2 l) }"; then echo "$2 $3 ok"; else echo "$2 $3 MISSED"; fi
}

row() {  # row RUN WALL CPU PEAK BASELINE BASELINE-SECONDS RATIO [TARGET]
  printf '%-30s %8s %8s %8s   %-42s %8s %7s   %s\n' "$1" "$2" "$3" "$4" "$5" "$6" "$7" "${8:-}"
}
# tool_row LABEL NAME BASELINE-LABEL BASELINE-SECONDS RATIO [TARGET]
tool_row() {
  row "$1" "$(sec "${R_wall[$2]}")" "$(sec "${R_cpu[$2]}")" "${R_rss[$2]}" "$3" "$(sec "$4")" "$5" "${6:-}"
}
# Only the rows of a baseline under the run above it.
base_row() { row "" "" "" "" "$1" "$(sec "$2")" "$3" "${4:-}"; }

print_corpus() {
  local c=$1 description=$2
  local bytes=${K[$c.bytes]} largest=${K[$c.largest_bytes]}
  local kd=${K[$c.deflate_crc_wall]} ki=${K[$c.inflate_wall]} kl=${K[$c.largest_deflate_crc_wall]}
  local read=${R_wall[$c.read]} cp=${R_wall[$c.cp]} gz=${R_wall[$c.gzip]} gunz=${R_wall[$c.gunzip]}
  local b1=${R_wall[$c.build1]} b2=${R_wall[$c.build2]} bN=${R_wall[$c.buildN]}
  local l1=${R_wall[$c.largest1]}
  local e1=${R_wall[$c.extract1]} e2=${R_wall[$c.extract2]} eN=${R_wall[$c.extractN]}
  local li1=${R_wall[$c.list1]} liN=${R_wall[$c.listN]}
  # The issue's speed-up targets are for the real tree; the synthetic one has its critical path.
  local real=""
  [ "$c" = real ] && real=1

  echo
  echo "== $c: $description"
  echo "   ${K[$c.files]} files, $(num "$bytes / 1048576") MiB, largest file $(num "$largest / 1048576") MiB;" \
       "zlib level 1 packs it to $(num "${K[$c.packed_bytes]} * 100 / $bytes" 1)%;" \
       "archive pair $(num "${K[$c.archive_bytes]} / 1048576") MiB"
  echo
  row "run" "wall s" "cpu s" "peak MiB" "baseline" "base s" "ratio" "target"
  row "---" "------" "-----" "--------" "--------" "------" "-----" "------"

  local floor ratio critical
  floor=$(num "$kd + $read" 4)
  ratio=$(num "$b1 / $floor")
  tool_row "build, 1 core" "$c.build1" "kernel deflate+crc + tree read" "$floor" "$ratio" \
    "$(check "$ratio" '<=' 1.15)"
  base_row "tar | gzip -1 >/dev/null" "$gz" "$(num "$b1 / $gz")"
  ratio=$(num "$b1 / $b2")
  tool_row "build, cores $two_cores" "$c.build2" "speed-up: build 1 core / this" "$b1" "$ratio" \
    "${real:+$(check "$ratio" '>=' 1.7)}"
  ratio=$(num "$b1 / $bN")
  tool_row "build, all $cores cores" "$c.buildN" "speed-up: build 1 core / this" "$b1" "$ratio" \
    "${real:+$(check "$ratio" '>=' 8)}"
  critical=$(max "$(num "$b1 / $cores" 4)" "$l1")
  ratio=$(num "$bN / $critical")
  if [ -n "$real" ]; then
    base_row "this / critical path" "$critical" "$ratio"
  else
    base_row "this / critical path" "$critical" "$ratio" "$(check "$ratio" '<=' 1.3)"
  fi
  tool_row "build, largest file, 1 core" "$c.largest1" "kernel deflate+crc of that file" "$kl" \
    "$(num "$l1 / $kl")"

  floor=$(num "$ki + $cp" 4)
  ratio=$(num "$e1 / $floor")
  tool_row "extraction, 1 core" "$c.extract1" "kernel inflate + cp -r" "$floor" "$ratio" \
    "$(check "$ratio" '<=' 1.15)"
  base_row "gzip -dc | tar -x" "$gunz" "$(num "$e1 / $gunz")"
  ratio=$(num "$e1 / $e2")
  tool_row "extraction, cores $two_cores" "$c.extract2" "speed-up: extraction 1 core / this" "$e1" \
    "$ratio" "${real:+$(check "$ratio" '>=' 1.5)}"
  ratio=$(num "$e1 / $eN")
  tool_row "extraction, all $cores cores" "$c.extractN" "speed-up: extraction 1 core / this" "$e1" \
    "$ratio" "${real:+$(check "$ratio" '>=' 5)}"

  tool_row "listing, 1 core" "$c.list1" "tree read" "$read" "$(num "$li1 / $read")"
  tool_row "listing, all $cores cores" "$c.listN" "speed-up: listing 1 core / this" "$li1" \
    "$(num "$li1 / $liN")"

  local peak=0 name bound
  for name in build1 build2 buildN largest1 extract1 extract2 extractN list1 listN; do
    peak=$(max "$peak" "${R_rss[$c.$name]}")
  done
  bound=$(num "2 * $largest / 1048576 + 32" 1)
  ratio=$(num "$peak / $bound")
  row "peak memory of the runs above" "" "" "$peak" "2 x largest file + 32 MiB (MiB)" "$bound" "$ratio" \
    "$(check "$ratio" '<=' 1)"

  echo
  echo "   baselines, seconds: kernel deflate+crc $(sec "$kd") (cpu $(sec "${K[$c.deflate_crc_cpu]}")), kernel inflate" \
       "$(sec "$ki") (cpu $(sec "${K[$c.inflate_cpu]}")), tree read (tar | cat) $(sec "$read"), cp -r $(sec "$cp")," \
       "tar | gzip -1 $(sec "$gz"), gzip -dc | tar -x $(sec "$gunz")"
}

# --- the run ---------------------------------------------------------------------------------------
declare -A K
ran=()
for corpus in $corpora; do
  case $corpus in
    synthetic)
      prepare_synthetic
      bench_corpus synthetic "$cache/synthetic/tree" "$cache/synthetic/tree.tar.gz"
      ran+=("synthetic:generated in $cache/synthetic/tree")
      ;;
    real)
      if prepare_real; then
        bench_corpus real "$cache/real-$package/tree" "$cache/real-$package/tree.tar.gz"
        ran+=("real:Debian's $package in $cache/real-$package/tree")
      else
        ran+=("real:SKIPPED, $package could not be downloaded")
      fi
      ;;
    *)
      say "bench: unknown corpus $corpus"
      exit 1
      ;;
  esac
done

echo
echo "vorlix benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'), $measured"
echo "machine: $cores cores ($(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -1)," \
     "$(free -g | awk '/^Mem:/ { print $2 }') GiB); zlib ${K[synthetic.zlib_version]:-${K[real.zlib_version]:-?}}"
echo "Times: the fastest of $repeat runs, seconds; cpu = user + sys; peak = highest peak RSS."
echo "Page cache: it cannot be dropped here, so every tree was read once before timing and reads come"
echo "from a warm cache; sync runs before every timed command, and writes go to the page cache."
echo "1 core = taskset -c 0, cores $two_cores = taskset -c $two_cores, all = not pinned. The kernel and every"
echo "baseline run on core 0. The tool's own output goes to /dev/null."
echo "Checked: every extraction equals its source tree (diff -r); the ZPK and the listing of every"
echo "build equal those of the one-core build; the archive holds every file of the tree."
echo "ratio = run / baseline (target <=), or for a speed-up the one-core run / this run (target >=)."
for entry in "${ran[@]}"; do
  case ${entry#*:} in
    SKIPPED*) echo; echo "== ${entry%%:*}: ${entry#*:}" ;;
    *) print_corpus "${entry%%:*}" "${entry#*:}" ;;
  esac
done
echo
echo "full run: $(($(date +%s) - run_start)) s"
