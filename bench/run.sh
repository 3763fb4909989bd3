#!/usr/bin/env bash
# The speed benchmark: builds vorlix in Release, prepares the corpora in a cache folder outside the
# repository, times the tool's pair build and extraction on 1, 2, 4, 8 and every core, and its
# re-extraction over an extracted tree, beside floors measured in the same run: the machine's own
# limit (bench/limit.cpp: the same work with no order, no archive and no checks, on one core and on
# every core), the zlib kernel, the tree read, writing the tree from memory and pigz. It checks that
# every run gives the one-core run's archive, lines and files, and prints one table of figures and
# ratios against the targets. It only prints: no figure makes it fail, only a run that fails or
# gives a different result.
#
# Without VORLIX_BENCH_QUICK it ends with bench/slow_store.sh (builds into a slowly drained FIFO)
# and bench/update.sh (a few files updated into a large pair with -u, and -t).
#
# Usage: bash bench/run.sh
# Environment:
#   VORLIX_BENCH_DIR      cache and work folder (default /tmp/vorlix-bench); must lie outside the repo
#   VORLIX_BENCH_BUILD    build folder (default <repo>/build-bench)
#   VORLIX_BENCH_REV      a git revision to measure instead of the work tree (e.g. HEAD): it is
#                         exported into the cache folder and built there, in <cache>/build-<rev>
#                         (the helper programs are always built from the work tree)
#   VORLIX_BENCH_PACKAGE  Debian game data packages of the real trees, one corpus each (default
#                         wesnoth-1.16-data, 162 MB in 3,212 files; supertuxkart-data is 719 MB)
#   VORLIX_BENCH_CORPORA  which corpora to run (default "synthetic real")
#   VORLIX_BENCH_REPEAT   runs of every timed command, the fastest kept (default 2)
#   VORLIX_BENCH_QUICK    set to 1 for a shorter run: one run of each command, on 1, 2 and all cores
set -euo pipefail

run_start=$(date +%s)
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
helpers_build=${VORLIX_BENCH_BUILD:-$repo/build-bench}
build=$helpers_build
cache=${VORLIX_BENCH_DIR:-/tmp/vorlix-bench}
packages=${VORLIX_BENCH_PACKAGE:-wesnoth-1.16-data}
corpora=${VORLIX_BENCH_CORPORA:-synthetic real}
quick=${VORLIX_BENCH_QUICK:-}
[ "$quick" = 0 ] && quick=
repeat=${VORLIX_BENCH_REPEAT:-$([ -n "$quick" ] && echo 1 || echo 2)}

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
command -v diff >/dev/null || need+=(diffutils)
command -v pigz >/dev/null || need+=(pigz)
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
  if [ -n "$(git -C "$repo" status --porcelain -- src CMakeLists.txt 2>/dev/null)" ]; then
    measured="$measured, with uncommitted changes"
  fi
fi

# quietly COMMAND...: runs a build step, showing its output only when it fails.
quietly() {
  if ! "$@" >"$cache/build.log" 2>&1; then
    tail -30 "$cache/build.log" >&2
    say "bench: failed: $*"
    exit 1
  fi
}
say "bench: building vorlix (Release) from $source in $build"
quietly cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORLIX_TESTS=OFF
quietly cmake --build "$build" --target vorlix
if [ "$helpers_build" != "$build" ]; then
  quietly cmake -S "$repo" -B "$helpers_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORLIX_TESTS=OFF
fi
quietly cmake --build "$helpers_build" --target zlib_kernel bench_corpus bench_measure bench_write_tree \
  bench_same_archive bench_limit
vorlix=$build/vorlix
helpers=$helpers_build/bench
kernel=$helpers/zlib_kernel
measure=$helpers/bench_measure

# The processors this process may run on; a run on k cores is pinned to the first k of them.
cpu_list=($(awk '/^Cpus_allowed_list/ {
  n = split($2, parts, ",")
  for (i = 1; i <= n; i++) {
    m = split(parts[i], r, "-"); hi = (m == 2 ? r[2] : r[1])
    for (c = r[1] + 0; c <= hi + 0; c++) print c
  } }' /proc/self/status))
cores=${#cpu_list[@]}
[ "$cores" -ge 1 ] || { cpu_list=(0); cores=1; }
counts=()
for k in $([ -n "$quick" ] && echo 1 2 || echo 1 2 4 8); do
  [ "$k" -lt "$cores" ] && counts+=("$k")
done
counts+=("$cores")
# cpus_of K: the taskset list of a run on K cores, or "all" for no pinning.
cpus_of() {
  if [ "$1" -ge "$cores" ]; then echo all; else local IFS=,; echo "${cpu_list[*]:0:$1}"; fi
}
one_cpu=$(cpus_of 1)

# --- corpora ---------------------------------------------------------------------------------------
# Each corpus is a folder "tree" under its cache folder, made once and kept; a stamp beside the
# tree says it is complete.

prepare_synthetic() {
  local dir=$cache/synthetic
  local stamp
  stamp=$(sha1sum "$repo/bench/make_corpus.cpp" | cut -c1-16)
  if [ "$(cat "$dir/done" 2>/dev/null)" != "$stamp" ]; then
    say "bench: generating the synthetic corpus in $dir"
    rm -rf "$dir"
    mkdir -p "$dir"
    "$helpers/bench_corpus" "$dir/tree"
    echo "$stamp" >"$dir/done"
  fi
}

# The real tree: a Debian game data package, downloaded and unpacked in the cache folder. Its
# links point into other packages and dangle, so they go; so do empty folders, which an archive
# cannot hold.
prepare_real() {
  local package=$1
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
  rm -rf "$dir/deb"
  echo "$package" >"$dir/done"
}

# --- measuring -------------------------------------------------------------------------------------
# timed NAME CPUS COMMAND...: runs the command pinned to CPUS ("all" for no pinning) after a sync,
# $repeat times, and keeps the fastest run's wall and user+sys time as R_wall[NAME] and
# R_cpu[NAME], and the highest peak RSS of all runs as R_rss[NAME] (MiB). The shell text in
# $before runs before every run, the one in $after after it (both untimed).
declare -A R_wall R_cpu R_rss SAME K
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

# timed_tool NAME CPUS FOLDER ARGUMENTS...: the tool timed, run in FOLDER with its standard output
# in FOLDER/stdout.txt and its input from $tool_input.
tool_input=/dev/null
timed_tool() {
  local name=$1 cpus=$2 dir=$3
  shift 3
  timed "$name" "$cpus" bash -c 'cd "$0" && exec "$2" "${@:3}" >"$0/stdout.txt" <"$1"' \
    "$dir" "$tool_input" "$vorlix" "$@"
}

# timed_limit NAME CPUS MODE THREADS: the limit program (bench/limit.cpp) in MODE (build or
# extract) on THREADS threads, $repeat times; the fastest of each of its times is kept as
# L[NAME.KEY] (build_wall, build_limit, extract_largest_wall, ...).
declare -A L
timed_limit() {
  local name=$1 cpus=$2 mode=$3 threads=$4 i key value pin=()
  [ "$cpus" = all ] || pin=(taskset -c "$cpus")
  for ((i = 0; i < repeat; i++)); do
    rm -rf "$work/limit"
    mkdir "$work/limit"
    sync
    "${pin[@]}" "$helpers/bench_limit" "$mode" "$tree" "$threads" "$work/limit" >"$work/limit.txt"
    while read -r key value; do
      if [ "$i" = 0 ] || less "$value" "${L[$name.$key]}"; then L[$name.$key]=$value; fi
    done <"$work/limit.txt"
  done
  rm -rf "$work/limit"
}

# timed_write NAME CPUS THREADS: the tree written from memory by THREADS threads; keeps the fastest
# timed part as F[NAME] (seconds).
declare -A F
timed_write() {
  local name=$1 cpus=$2 threads=$3 i key value pin=()
  [ "$cpus" = all ] || pin=(taskset -c "$cpus")
  for ((i = 0; i < repeat; i++)); do
    rm -rf "$work/copy"
    mkdir "$work/copy"
    sync
    "${pin[@]}" "$helpers/bench_write_tree" "$tree" "$work/copy" "$threads" >"$work/write.txt"
    while read -r key value; do
      if [ "$key" = write_wall ] && { [ "$i" = 0 ] || less "$value" "${F[$name]}"; }; then F[$name]=$value; fi
    done <"$work/write.txt"
  done
  rm -rf "$work/copy"
}

# Marks NAME as giving a different result than the one-core run, with the reason on stderr.
differs() {
  SAME[$1]=NO
  say "bench: $1: $2"
}

# check_build NAME FOLDER: the archive and lines of a build against the one-core build's.
check_build() {
  if ! "$helpers/bench_same_archive" "$work/build-1/a.zpk" "$2/a.zpk"; then
    differs "$1" "the archive differs from the one-core build's"
  elif ! cmp -s "$work/build-1/stdout.txt" "$2/stdout.txt"; then
    differs "$1" "the lines differ from the one-core build's"
  fi
}

# check_extraction NAME FOLDER [ONE-CORE FOLDER]: the files against the tree, the lines against the
# one-core run's (by default the one-core extraction's).
check_extraction() {
  local one=${3:-$work/extract-1}
  if ! diff -r "$tree" "$2/out" >"$work/diff.txt" 2>&1; then
    differs "$1" "the extracted tree differs from the source: $(head -3 "$work/diff.txt")"
  elif [ "$2" != "$one" ] && ! cmp -s "$one/stdout.txt" "$2/stdout.txt"; then
    differs "$1" "the lines differ from the one-core run's"
  fi
}

# --- the steps of a corpus -------------------------------------------------------------------------
# A corpus is measured and printed in steps: run_STEP measures (in $work, on $tree, as $corpus) and
# print_STEP prints its rows of the corpus's table (as $c). A new kind of run is a new step: its two
# functions and its name in the lists below.
corpus_steps=(floors limits builds largest listings extractions reextractions tests)
table_steps=(builds extractions reextractions tests listings)

bench_corpus() {
  corpus=$1
  tree=$2
  work=$cache/work-$corpus
  rm -rf "$work"
  mkdir -p "$work"
  local step
  for step in "${corpus_steps[@]}"; do
    before=:
    after=:
    tool_input=/dev/null
    "run_$step"
  done
  rm -rf "$work"
}

run_floors() {
  say "bench: $corpus: warming the page cache with one read of the tree"
  tar -cf - -C "$tree" . | cat >/dev/null
  timed "$corpus.read" "$one_cpu" bash -c 'tar -cf - -C "$1" . | cat >/dev/null' _ "$tree"

  # The kernel: the fastest of $repeat runs for each of its times.
  say "bench: $corpus: zlib kernel"
  local i key value
  for ((i = 0; i < repeat; i++)); do
    taskset -c "$one_cpu" "$kernel" "$tree" >"$work/kernel.txt"
    while read -r key value; do
      case $key in
        *_wall | *_cpu)
          if [ "$i" = 0 ] || less "$value" "${K[$corpus.$key]}"; then K[$corpus.$key]=$value; fi
          ;;
        *) K[$corpus.$key]=$value ;;
      esac
    done <"$work/kernel.txt"
  done

  say "bench: $corpus: writing the tree from memory (1 thread, $cores threads)"
  timed_write "$corpus.write1" "$one_cpu" 1
  timed_write "$corpus.writeN" all "$cores"

  say "bench: $corpus: pigz"
  timed "$corpus.pigz" all bash -c 'tar -cf - -C "$1" . | pigz -1 -p "$2" >/dev/null' _ "$tree" "$cores"
}

# The machine's own limit (bench/limit.cpp): the same work with no order, no archive and no checks,
# on one thread pinned to one core (the zlib bound of a one-core run) and on every core.
run_limits() {
  say "bench: $corpus: the limit program on 1 and $cores threads"
  local mode
  # reextract gives the extraction's limit and then that of replacing the files it made.
  for mode in build reextract; do
    timed_limit "$corpus.limit1" "$one_cpu" "$mode" 1
    timed_limit "$corpus.limitN" all "$mode" "$cores"
  done
}

run_builds() {
  say "bench: $corpus: pair builds on ${counts[*]} cores"
  local k d
  for k in "${counts[@]}"; do
    d=$work/build-$k
    mkdir -p "$d"
    SAME[$corpus.build$k]=yes
    before='rm -f "$d/a.zpk" "$d/a.zdx"'
    after=:
    [ "$k" = 1 ] || after='check_build "$corpus.build$k" "$d"'
    timed_tool "$corpus.build$k" "$(cpus_of "$k")" "$d" -b a.zpk "$tree"
    [ "$k" = 1 ] || rm -f "$d/a.zpk" "$d/a.zdx"
  done
  archive=$work/build-1/a.zpk
  local entries
  entries=$(sed -n 's/^- \([0-9]*\) files found$/\1/p' "$work/build-1/stdout.txt")
  if [ "$entries" != "${K[$corpus.files]}" ]; then
    differs "$corpus.build1" "the archive holds $entries entries, the tree ${K[$corpus.files]} files"
  fi
  K[$corpus.archive_bytes]=$(($(stat -c %s "$archive") + $(stat -c %s "${archive%.zpk}.zdx")))
  run_store_limit
}

# The limit program with a build's own obligations (bench/limit.cpp store): the files in the
# archive's list order, one writer laying them into chunks in that order, what waits for it bounded
# as the tool bounds it (memory, then a spill file), writeback started as it writes and one sync at
# the end; on every core, as L[NAME.store_*]. Against the unordered limit it shows what the
# obligations cost.
run_store_limit() {
  say "bench: $corpus: the limit program in list order with one writer on $cores threads"
  local i key value
  (cd "$work" && "$vorlix" -l "$archive" none) | sed -n 's/^  [0-9a-f]\{8\} [0-9 ]\{10\} //p' | tr '\\' / \
    >"$work/names.txt"
  for ((i = 0; i < repeat; i++)); do
    rm -rf "$work/limit"
    mkdir "$work/limit"
    sync
    "$helpers/bench_limit" store "$tree" "$cores" "$work/limit" "$work/names.txt" >"$work/limit.txt"
    while read -r key value; do
      if [ "$i" = 0 ] || less "$value" "${L[$corpus.limitN.$key]}"; then L[$corpus.limitN.$key]=$value; fi
    done <"$work/limit.txt"
  done
  rm -rf "$work/limit" "$work/names.txt"
}

# The largest file alone: the critical path of a run on many cores.
run_largest() {
  say "bench: $corpus: the largest file alone"
  local largest d=$work/largest
  largest=$(find "$tree" -type f -printf '%s %p\n' | sort -n | tail -1 | cut -d' ' -f2-)
  mkdir -p "$d/tree"
  ln "$largest" "$d/tree/" 2>/dev/null || cp "$largest" "$d/tree/"
  before='rm -f "$d/a.zpk" "$d/a.zdx"'
  timed_tool "$corpus.largest_build" "$one_cpu" "$d" -b a.zpk "$d/tree"
  before='rm -rf "$d/out"; mkdir "$d/out"'
  after='cmp -s "$largest" "$d/out/${largest##*/}" || differs "$corpus.largest_extract" "the file differs"'
  SAME[$corpus.largest_extract]=yes
  timed_tool "$corpus.largest_extract" all "$d" a.zpk out
  rm -rf "$d"
}

run_listings() {
  say "bench: $corpus: listings"
  local d=$work/list
  mkdir -p "$d"
  timed_tool "$corpus.list1" "$one_cpu" "$d" -l "$archive" none
  timed_tool "$corpus.listN" all "$d" -l "$archive" none
}

# The limit program with the tool's own obligations (bench/limit.cpp ordered): the archive's files in
# its index order, folders made on demand, one line per file printed in order; on every core, as
# L[NAME.ordered_*]. Against the unordered limit it shows what the order costs the file system.
run_ordered_limit() {
  say "bench: $corpus: the limit program in index order on $cores threads"
  local i key value mode
  (cd "$work" && "$vorlix" -l "$archive" none) | sed -n 's/^  [0-9a-f]\{8\} [0-9 ]\{10\} //p' | tr '\\' / \
    >"$work/names.txt"
  for ((i = 0; i < repeat; i++)); do
    for mode in ordered spread; do
      rm -rf "$work/limit"
      mkdir "$work/limit"
      sync
      "$helpers/bench_limit" "$mode" "$tree" "$cores" "$work/limit" "$work/names.txt" "$work/limit-lines.txt" \
        >"$work/limit.txt"
      while read -r key value; do
        if [ "$i" = 0 ] || less "$value" "${L[$corpus.limitN.$key]}"; then L[$corpus.limitN.$key]=$value; fi
      done <"$work/limit.txt"
    done
  done
  rm -rf "$work/limit" "$work/limit-lines.txt" "$work/names.txt"
}

run_extractions() {
  run_ordered_limit
  say "bench: $corpus: extractions on ${counts[*]} cores, each checked against the tree"
  local k d
  for k in "${counts[@]}"; do
    d=$work/extract-$k
    mkdir -p "$d"
    SAME[$corpus.extract$k]=yes
    before='rm -rf "$d/out"; mkdir "$d/out"'
    after='check_extraction "$corpus.extract$k" "$d"; rm -rf "$d/out"'
    timed_tool "$corpus.extract$k" "$(cpus_of "$k")" "$d" "$archive" out
  done
}

# Extractions into a folder that holds the whole tree already, every question answered "all" at
# the first: on 1 core and on every core, against a fresh extraction on as many.
reextraction_counts() { if [ "$cores" -gt 1 ]; then echo 1 "$cores"; else echo 1; fi; }
run_reextractions() {
  say "bench: $corpus: re-extractions over the extracted tree on $(reextraction_counts) cores"
  local k d
  printf 'a\n' >"$work/answer-all.txt"
  for k in $(reextraction_counts); do
    d=$work/reextract-$k
    mkdir -p "$d/out"
    (cd "$d" && "$vorlix" "$archive" out >/dev/null </dev/null)
    SAME[$corpus.reextract$k]=yes
    tool_input=$work/answer-all.txt
    after='check_extraction "$corpus.reextract$k" "$d" "$work/reextract-1"'
    timed_tool "$corpus.reextract$k" "$(cpus_of "$k")" "$d" "$archive" out
    [ "$k" = 1 ] || rm -rf "$d"
  done
  rm -rf "$work/reextract-1"
}

# Tests (-t) of the archive: every member decoded and checked, nothing written, on 1 core and on
# every core; the lines of both must be the same.
run_tests() {
  say "bench: $corpus: tests (-t) on 1 and $cores cores"
  local d=$work/test
  mkdir -p "$d"
  timed_tool "$corpus.test1" "$one_cpu" "$d" -t "$archive" none
  cp "$d/stdout.txt" "$d/one.txt"
  SAME[$corpus.testN]=yes
  after='cmp -s "$d/one.txt" "$d/stdout.txt" || differs "$corpus.testN" "the lines differ from the one-core test"'
  timed_tool "$corpus.testN" all "$d" -t "$archive" none
  # The limit program testing the same pair with the tool's obligations (the index decoded in
  # order, each chain walked, a member's lines in index order), and its parts alone.
  local i key value
  for ((i = 0; i < repeat; i++)); do
    sync
    "$helpers/bench_limit" test "$archive" "$cores" "$d/limit-lines.txt" >"$work/limit.txt"
    while read -r key value; do
      if [ "$i" = 0 ] || less "$value" "${L[$corpus.limitN.$key]}"; then L[$corpus.limitN.$key]=$value; fi
    done <"$work/limit.txt"
  done
  rm -rf "$d"
}

# --- the table -------------------------------------------------------------------------------------
num() { awk "BEGIN { printf \"%.${2:-2}f\", $1 }"; }  # num EXPRESSION [DECIMALS]
sec() { [ -z "$1" ] || num "$1" 3; }
max() { local m=$1 v; shift; for v in "$@"; do m=$(awk -v a="$m" -v b="$v" 'BEGIN { print (a > b ? a : b) }'); done; echo "$m"; }
min() { local m=$1 v; shift; for v in "$@"; do m=$(awk -v a="$m" -v b="$v" 'BEGIN { print (a < b ? a : b) }'); done; echo "$m"; }
# check NAME RATIO OP LIMIT: the target and whether it is met; a miss is noted for the summary (in a
# file, as check runs in a subshell).
missed_file=$cache/missed.txt
: >"$missed_file"
check() {
  if awk -v v="$2" -v l="$4" "BEGIN { exit !(v $3 l) }"; then
    echo "$3 $4 ok"
  else
    echo "$3 $4 MISSED"
    echo "$1: $2, target $3 $4" >>"$missed_file"
  fi
}

row() {  # row RUN WALL CPU PEAK MEMORY SAME BASELINE BASELINE-SECONDS RATIO [TARGET]
  printf '%-28s %7s %7s %7s %-12s %-4s  %-46s %7s %6s  %s\n' "$1" "$2" "$3" "$4" "$5" "$6" "$7" "$8" "$9" "${10:-}"
}
# tool_row LABEL NAME WORKERS BASELINE-LABEL BASELINE-SECONDS RATIO [TARGET]: a run of the tool, with
# its peak memory against 64 MiB + 8 MiB per worker.
tool_row() {
  local label=$1 name=$2 workers=$3 bound memory
  bound=$((64 + 8 * workers))
  memory=$(check "$c $label: peak memory" "${R_rss[$name]}" '<=' "$bound")
  memory=${memory#<= }
  memory="<=${memory/ MISSED/ OVER}"
  row "$label" "$(sec "${R_wall[$name]}")" "$(sec "${R_cpu[$name]}")" "${R_rss[$name]}" "$memory" \
    "${SAME[$name]:--}" "$4" "$(sec "$5")" "$6" "${7:-}"
}
# Only the columns of a baseline, under the run above it.
base_row() { row "" "" "" "" "" "" "$1" "$(sec "$2")" "$3" "${4:-}"; }

# cores_label K: "1 core" or "K cores".
cores_label() { if [ "$1" = 1 ]; then echo "1 core"; else echo "$1 cores"; fi; }

print_corpus() {
  c=$1
  local description=$2 bytes=${K[$1.bytes]} step
  echo
  echo "== $c: $description"
  echo "   ${K[$c.files]} files, $(num "$bytes / 1048576") MiB, largest file $(num "${K[$c.largest_bytes]} / 1048576") MiB;" \
       "zlib level 1 packs it to $(num "${K[$c.packed_bytes]} * 100 / $bytes" 1)%;" \
       "archive pair $(num "${K[$c.archive_bytes]} / 1048576") MiB"
  echo
  row "run" "wall s" "cpu s" "peak" "<= limit" "same" "baseline" "base s" "ratio" "target"
  row "---" "------" "-----" "----" "----------" "----" "--------" "------" "-----" "------"
  for step in "${table_steps[@]}"; do "print_$step"; done
  echo
  echo "   limit program (bench/limit.cpp), seconds: build $(sec "${L[$c.limit1.build_wall]}") on 1 core," \
       "$(sec "${L[$c.limitN.build_wall]}") on $cores threads, largest file alone $(sec "${L[$c.limitN.build_largest_wall]}")," \
       "with the tool's obligations (list order, one writer laying chunks, memory and spill bounded, one sync)" \
       "$(sec "${L[$c.limitN.store_wall]}") on $cores threads;" \
       "extraction $(sec "${L[$c.limit1.extract_wall]}") on 1 core, $(sec "${L[$c.limitN.extract_wall]}") on $cores threads," \
       "largest alone $(sec "${L[$c.limitN.extract_largest_wall]}"); with the tool's obligations (index order, folders" \
       "on demand, a line per file in order) $(sec "${L[$c.limitN.ordered_wall]}") on $cores threads, at most 4 threads per" \
       "folder $(sec "${L[$c.limitN.spread_wall]}"); replacing the files extracted (written beside, renamed over)" \
       "$(sec "${L[$c.limit1.reextract_wall]}") on 1 core, $(sec "${L[$c.limitN.reextract_wall]}") on $cores threads"
  echo "   floors, seconds: kernel deflate+crc $(sec "${K[$c.deflate_crc_wall]}") (cpu $(sec "${K[$c.deflate_crc_cpu]}"))," \
       "kernel inflate $(sec "${K[$c.inflate_wall]}") (cpu $(sec "${K[$c.inflate_cpu]}")), tree read $(sec "${R_wall[$c.read]}")," \
       "writing the tree from memory $(sec "${F[$c.write1]}") (1 thread) and $(sec "${F[$c.writeN]}") ($cores threads)," \
       "tar | pigz -1 -p $cores $(sec "${R_wall[$c.pigz]}")"
}

# Builds: one core against the limit program on one core (reading, deflate and CRC), more cores
# against the fastest on fewer, every core against the limit program on every core.
print_builds() {
  local k ratio label fewer=
  for k in "${counts[@]}"; do
    label="build, $(cores_label "$k")"
    if [ "$k" = 1 ]; then
      ratio=$(num "${R_wall[$c.build1]} / ${L[$c.limit1.build_wall]}")
      tool_row "$label" "$c.build1" 1 "limit, 1 core: read + deflate + CRC" "${L[$c.limit1.build_wall]}" "$ratio" \
        "$(check "$c $label, against its zlib bound" "$ratio" '<=' 1.05)"
    else
      ratio=$(num "${R_wall[$c.build$k]} / $fewer")
      tool_row "$label" "$c.build$k" "$k" "the fastest build on fewer cores" "$fewer" "$ratio" \
        "$(check "$c $label, against fewer cores" "$ratio" '<=' 1.00)"
    fi
    fewer=$(min "${fewer:-${R_wall[$c.build$k]}}" "${R_wall[$c.build$k]}")
  done
  local bN=${R_wall[$c.build$cores]}
  ratio=$(num "$bN / ${L[$c.limitN.build_limit]}")
  base_row "limit, $cores threads, no order (or largest alone)" "${L[$c.limitN.build_limit]}" "$ratio" \
    "$(check "$c build, $cores cores, against the limit" "$ratio" '<=' 1.10)"
  ratio=$(num "$bN / ${L[$c.limitN.store_limit]}")
  base_row "limit in list order, one writer, bounded" "${L[$c.limitN.store_limit]}" "$ratio"
  ratio=$(num "${R_wall[$c.pigz]} / $bN")
  base_row "speed-up over tar | pigz -1 -p $cores" "${R_wall[$c.pigz]}" "$ratio" \
    "$(check "$c build, pigz" "$ratio" '>=' 1.25)"
  tool_row "build, largest file, 1 core" "$c.largest_build" 1 "kernel deflate+crc of that file" \
    "${K[$c.largest_deflate_crc_wall]}" "$(num "${R_wall[$c.largest_build]} / ${K[$c.largest_deflate_crc_wall]}")"
}

# Extractions: as the builds, against the limit program's inflate, CRC and writing.
print_extractions() {
  local k ratio label fewer=
  for k in "${counts[@]}"; do
    label="extraction, $(cores_label "$k")"
    if [ "$k" = 1 ]; then
      ratio=$(num "${R_wall[$c.extract1]} / ${L[$c.limit1.extract_wall]}")
      tool_row "$label" "$c.extract1" 1 "limit, 1 core: inflate + CRC + writing" "${L[$c.limit1.extract_wall]}" \
        "$ratio" "$(check "$c $label, against its zlib bound" "$ratio" '<=' 1.05)"
    else
      ratio=$(num "${R_wall[$c.extract$k]} / $fewer")
      tool_row "$label" "$c.extract$k" "$k" "the fastest extraction on fewer cores" "$fewer" "$ratio" \
        "$(check "$c $label, against fewer cores" "$ratio" '<=' 1.00)"
    fi
    fewer=$(min "${fewer:-${R_wall[$c.extract$k]}}" "${R_wall[$c.extract$k]}")
  done
  ratio=$(num "${R_wall[$c.extract$cores]} / ${L[$c.limitN.extract_limit]}")
  base_row "limit, $cores threads, no order (or largest alone)" "${L[$c.limitN.extract_limit]}" "$ratio" \
    "$(check "$c extraction, $cores cores, against the limit" "$ratio" '<=' 1.15)"
  ratio=$(num "${R_wall[$c.extract$cores]} / ${L[$c.limitN.ordered_limit]}")
  base_row "limit in index order, folders on demand, lines" "${L[$c.limitN.ordered_limit]}" "$ratio"
  ratio=$(num "${R_wall[$c.extract$cores]} / ${L[$c.limitN.spread_limit]}")
  base_row "the same, at most 4 threads per folder" "${L[$c.limitN.spread_limit]}" "$ratio"
  tool_row "extraction, largest alone" "$c.largest_extract" "$cores" "" "" ""
}

print_reextractions() {
  local k ratio label
  for k in $(reextraction_counts); do
    label="re-extraction, $(cores_label "$k")"
    ratio=$(num "${R_wall[$c.reextract$k]} / ${R_wall[$c.extract$k]}")
    tool_row "$label" "$c.reextract$k" "$k" "a fresh extraction on as many cores" "${R_wall[$c.extract$k]}" "$ratio" \
      "$(check "$c $label, against a fresh one" "$ratio" '<=' 1.30)"
    # The file system's own floor: the limit program replacing the files it made (each written
    # beside, renamed over; in brackets, that against it creating them), and the tool against it.
    local limit=limitN
    [ "$k" = 1 ] && limit=limit1
    if [ -n "${L[$c.$limit.reextract_wall]:-}" ]; then
      ratio=$(num "${R_wall[$c.reextract$k]} / ${L[$c.$limit.reextract_wall]}")
      base_row "limit replacing them, no order ($(num "${L[$c.$limit.reextract_wall]} / ${L[$c.$limit.extract_wall]}")x)" \
        "${L[$c.$limit.reextract_wall]}" "$ratio"
    fi
  done
}

# Tests: against the zlib kernel's inflate (no writing) on one core, and on every core against that
# shared out, or the largest member alone (the limit program extracting it: a bound with writing).
print_tests() {
  local one=${K[$c.inflate_wall]} ratio floor
  ratio=$(num "${R_wall[$c.test1]} / $one")
  tool_row "test (-t), 1 core" "$c.test1" 1 "kernel inflate, 1 core" "$one" "$ratio" \
    "$(check "$c test, 1 core, against the kernel's inflate" "$ratio" '<=' 1.10)"
  floor=$(max "$(num "$one / $cores" 4)" "${L[$c.limitN.extract_largest_wall]}")
  ratio=$(num "${R_wall[$c.testN]} / $floor")
  tool_row "test (-t), $cores cores" "$c.testN" "$cores" "kernel inflate / $cores, or largest alone" "$floor" \
    "$ratio" "$(check "$c test, $cores cores, against the parallel inflate" "$ratio" '<=' 1.10)"
  # What stops it: the limit program's test with the tool's obligations, its members alone on as
  # many threads, and its one thread's part alone (the index decoded, the lines written).
  ratio=$(num "${R_wall[$c.testN]} / ${L[$c.limitN.test_limit]}")
  base_row "limit: index, chains, lines in order" "${L[$c.limitN.test_limit]}" "$ratio"
  ratio=$(num "${R_wall[$c.testN]} / ${L[$c.limitN.test_members_wall]}")
  base_row "its members alone, $cores threads" "${L[$c.limitN.test_members_wall]}" "$ratio"
  ratio=$(num "${R_wall[$c.testN]} / ${L[$c.limitN.test_serial_wall]}")
  base_row "its one thread's part alone" "${L[$c.limitN.test_serial_wall]}" "$ratio"
}

print_listings() {
  local read=${R_wall[$c.read]}
  tool_row "listing, 1 core" "$c.list1" 1 "tree read (tar | cat)" "$read" "$(num "${R_wall[$c.list1]} / $read")"
  tool_row "listing, $cores cores" "$c.listN" "$cores" "tree read (tar | cat)" "$read" \
    "$(num "${R_wall[$c.listN]} / $read")"
}

# --- the run ---------------------------------------------------------------------------------------
ran=()
for corpus in $corpora; do
  case $corpus in
    synthetic)
      prepare_synthetic
      bench_corpus synthetic "$cache/synthetic/tree"
      ran+=("synthetic:generated in $cache/synthetic/tree")
      ;;
    real)
      for package in $packages; do
        name=real
        [ "$package" = "${packages%% *}" ] || name=real-$package
        if prepare_real "$package"; then
          bench_corpus "$name" "$cache/real-$package/tree"
          ran+=("$name:Debian's $package in $cache/real-$package/tree")
        else
          ran+=("$name:SKIPPED, $package could not be downloaded")
        fi
      done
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
     "$(free -g | awk '/^Mem:/ { print $2 }') GiB), load average before the table $(cut -d' ' -f1-3 /proc/loadavg);" \
     "zlib ${K[synthetic.zlib_version]:-${K[real.zlib_version]:-?}}"
echo "Times: the fastest of $repeat runs, seconds; cpu = user + sys; peak = highest peak RSS (MiB) of"
echo "the runs, against 64 MiB + 8 MiB per core the run may use."
echo "Page cache: it cannot be dropped here, so every tree was read once before timing and reads come"
echo "from a warm cache; sync runs before every timed command, and writes go to the page cache."
echo "k cores = taskset -c with the first k processors; all = not pinned. The kernel, the tree read and"
echo "the one-thread writing run on the first processor; pigz and the $cores-thread writing are not pinned."
echo "same: the run gave the one-core run's archive (ZPK bytes, ZDX bytes but for the build time) and"
echo "lines, or extracted the source tree exactly (diff -r) with the one-core run's lines."
echo "ratio = run / baseline (target <=), or for pigz its time / the tool's (target >=). limit: the same"
echo "work on as many threads with no order, no archive and no checks (bench/limit.cpp), the largest"
echo "file alone as its floor; on 1 core it is the zlib bound of the run (reading, deflate and CRC;"
echo "inflate, CRC and writing). limit in index order: the same, with the tool's obligations (files in"
echo "the archive's index order, large ones first, folders made on demand, a line per file in order);"
echo "spread: the same with at most 4 threads creating in one folder at once, as the tool does."
echo "Re-extraction: into the extracted tree, the questions answered \"a\"."
echo "Test (-t) limit: the pair's index read whole and decoded in order on one thread, each member's"
echo "chain read, inflated and checked on as many threads as cores (large ones first), its lines written"
echo "in index order once it is done; its members alone on as many threads; its one thread's part alone."
for entry in "${ran[@]}"; do
  case ${entry#*:} in
    SKIPPED*) echo; echo "== ${entry%%:*}: ${entry#*:}" ;;
    *) print_corpus "${entry%%:*}" "${entry#*:}" ;;
  esac
done

# The slow store: builds into a FIFO drained at a few MB/s, their peak memory (bench/slow_store.sh).
if [ -z "$quick" ]; then
  VORLIX_BENCH_DIR=$cache VORLIX_BENCH_BUILD=$helpers_build VORLIX_BENCH_TOOL=$vorlix \
    VORLIX_BENCH_MISSED=$missed_file bash "$repo/bench/slow_store.sh"
fi

# The update: 10 changed files into a pair of 700 MB with -u, against cp of the pair (bench/update.sh).
if [ -z "$quick" ]; then
  VORLIX_BENCH_DIR=$cache VORLIX_BENCH_BUILD=$helpers_build VORLIX_BENCH_TOOL=$vorlix VORLIX_BENCH_REPEAT=$repeat \
    VORLIX_BENCH_MISSED=$missed_file bash "$repo/bench/update.sh" || SAME[update]=NO
fi

echo
different=()
for name in "${!SAME[@]}"; do
  [ "${SAME[$name]}" = yes ] || different+=("$name")
done
if [ ! -s "$missed_file" ]; then
  echo "targets: all met"
else
  echo "targets missed ($(wc -l <"$missed_file")):"
  sed 's/^/   /' "$missed_file"
fi
rm -f "$missed_file"
if [ ${#different[@]} -eq 0 ]; then
  echo "results: every run gave the one-core result"
else
  echo "results DIFFER from the one-core run: ${different[*]}"
fi
echo "full run: $(($(date +%s) - run_start)) s"
[ ${#different[@]} -eq 0 ]
