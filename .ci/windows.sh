#!/usr/bin/env bash
# CI, Windows part: cross-builds the static vorlix.exe and the unit tests with mingw-w64, runs the unit
# tests under Wine, then runs vorlix.exe under Wine on a small tree with nested folders and non-ASCII
# names, on paths past 400 characters and on a name of 100 CJK characters, and checks its files and
# its standard output against the Linux build of the same sources. Exits non-zero on any mismatch. Wine's prefix and temporary files live in one scratch folder that is
# removed at the end (VORLIX_KEEP_SCRATCH=1 keeps all of it but the prefix, to look at the runs).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
started=$SECONDS

export DEBIAN_FRONTEND=noninteractive
need=()
for pkg in cmake ninja-build g++ zlib1g-dev googletest \
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64 locales; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${need[@]}"
fi

cross=$repo/build-windows   # vorlix.exe and vorlix_unit_tests.exe
host=$repo/build-windows-host  # the Linux tool, the reference for the end-to-end runs
jobs=$(nproc)

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vorlix-windows.XXXXXX")
export WINEPREFIX=$scratch/prefix
export TMPDIR=$scratch/tmp
export WINEDEBUG=-all
export WINEARCH=win64
# Wine turns Unix names and arguments into Windows text through the Unix locale's character set.
export LC_ALL=C.UTF-8
mkdir -p "$WINEPREFIX" "$TMPDIR"
# Wine keeps names in the host's encoding, and Linux holds 255 bytes of a name: 85 CJK characters in
# UTF-8. A GBK locale, made in the scratch folder, holds 127; the runs on a name of 100 take it.
gbk_locale=$scratch/locale
mkdir -p "$gbk_locale"
localedef -f GBK -i zh_CN "$gbk_locale/zh_CN.GBK" 2>/dev/null || true
[ "$(LOCPATH=$gbk_locale LC_ALL=zh_CN.GBK locale charmap 2>/dev/null)" = GBK ] || {
  echo "FAIL: no GBK locale could be made" >&2
  exit 1
}

boot_pid=
cleanup() {
  local status=$?
  if [ -n "$boot_pid" ]; then kill "$boot_pid" 2>/dev/null || true; fi
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  if [ -n "${VORLIX_KEEP_SCRATCH:-}" ]; then
    rm -rf "$WINEPREFIX"
    echo "scratch folder kept: $scratch" >&2
  else
    rm -rf "$scratch"
  fi
  exit "$status"
}
trap cleanup EXIT

# A persistent Wine server and a booted prefix before any test: otherwise Wine's services start with
# the first program and keep its output pipe open. The boot runs while the build compiles.
wineserver -p </dev/null >/dev/null 2>&1
setarch x86_64 -R wine wineboot --init </dev/null >/dev/null 2>&1 &
boot_pid=$!

echo "== cross-build"
cmake -S . -B "$cross" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
  >/dev/null
cmake --build "$cross" -j "$jobs"
cmake -S . -B "$host" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORLIX_TESTS=OFF >/dev/null
cmake --build "$host" -j "$jobs" --target vorlix
exe=$cross/vorlix.exe
ref=$host/vorlix

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

echo "== vorlix.exe is one file"
dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
echo "imports:" $dlls
for dll in $dlls; do
  case "${dll,,}" in
    kernel32.dll | msvcrt.dll | advapi32.dll | user32.dll | shell32.dll) ;;
    *) fail "vorlix.exe needs $dll beside it" ;;
  esac
done
grep -aq '<activeCodePage[^>]*>UTF-8</activeCodePage>' "$exe" || fail "vorlix.exe carries no UTF-8 manifest"

wait "$boot_pid" || fail "wineboot failed"
boot_pid=

echo "== unit tests under Wine"
# Tests that need a POSIX host (links, FIFOs, paths past 4 KiB) are built only there.
ctest --test-dir "$cross" -j "$jobs" --output-on-failure --no-tests=error

echo "== a name of 100 CJK characters in a GBK locale"
unit_out=$scratch/cjk_unit.out
env LOCPATH="$gbk_locale" LC_ALL=zh_CN.GBK setarch x86_64 -R wine "$cross/vorlix_unit_tests.exe" \
  --gtest_filter=WindowsNames.LongNonAsciiNamesAreListedWhole >"$unit_out" 2>&1 || { cat "$unit_out" >&2; fail "the long CJK name test failed"; }
grep -q '^\[  PASSED  \] 1 test' "$unit_out" && ! grep -q SKIPPED "$unit_out" ||
  { cat "$unit_out" >&2; fail "the long CJK name test did not run"; }

echo "== Ctrl-C runs the interrupt handler, then the process ends with 1"
# The test registers a handler that removes "victim", writes "ready" and waits; Wine turns SIGINT
# into CTRL_C_EVENT.
ctrl=$scratch/ctrl
mkdir -p "$ctrl"
(cd "$ctrl" && exec setarch x86_64 -R wine "$cross/vorlix_unit_tests.exe" --gtest_also_run_disabled_tests \
  --gtest_filter=WindowsInterrupt.DISABLED_CtrlCRunsTheHandlerThenEnds >out 2>&1) &
ctrl_pid=$!
for _ in $(seq 300); do [ -e "$ctrl/ready" ] && break; sleep 0.1; done
[ -e "$ctrl/ready" ] || fail "the Ctrl-C test did not get ready"
kill -INT "$ctrl_pid"
ctrl_rc=0
wait "$ctrl_pid" || ctrl_rc=$?
[ "$ctrl_rc" = 1 ] || { cat "$ctrl/out" >&2; fail "after Ctrl-C the exit status is $ctrl_rc, not 1"; }
[ ! -e "$ctrl/victim" ] || fail "the interrupt handler did not run"

echo "== end-to-end runs of vorlix.exe under Wine"
e2e=$scratch/e2e
mkdir -p "$e2e"
cd "$e2e"

# Runs the tool (win: vorlix.exe under Wine, lin: the Linux tool) with the arguments, in the current
# folder, standard input from $input (default: none). Standard output goes to $1.out with CR LF turned
# into LF, standard error to $1.err; the exit status must be $status (default 0). vorlix.exe must end
# every line with CR LF. Wine runs with the variables in wine_env.
input=/dev/null
status=0
wine_env=()
win() {
  local name=$1 rc=0
  shift
  env "${wine_env[@]}" setarch x86_64 -R wine "$exe" "$@" <"$input" >"$name.crlf" 2>"$name.err" || rc=$?
  [ "$rc" = "$status" ] || { cat "$name.crlf" "$name.err" >&2; fail "vorlix.exe $* exited $rc, not $status"; }
  if grep -q $'[^\r]$\|^$' "$name.crlf"; then fail "vorlix.exe $* wrote a line break without CR"; fi
  sed 's/\r$//' "$name.crlf" >"$name.out"
}
lin() {
  local name=$1 rc=0
  shift
  "$ref" "$@" <"$input" >"$name.out" 2>"$name.err" || rc=$?
  [ "$rc" = "$status" ] || { cat "$name.out" "$name.err" >&2; fail "vorlix $* exited $rc, not $status"; }
}
same_output() {
  diff -u "$1" "$2" >&2 || fail "standard output differs: $1 $2"
}
same_tree() {
  diff -r "$1" "$2" >&2 || fail "the files of $2 differ from $1"
}
# The files below a folder as stored names: relative paths with backslashes, sorted.
stored_names() {
  (cd "$1" && find . -type f | sed 's|^\./||; s|/|\\|g' | LC_ALL=C sort)
}

# The tree: nested folders, names in several scripts (one outside the Basic Multilingual Plane, so a
# surrogate pair in the index), a name with blanks, a dot file, an empty file and files of many chunks.
mkdir -p tree/café/sub "tree/中文/深/更深" tree/Ελληνικά
printf 'hello\n' >"tree/café/crème brûlée.txt"
printf 'x' >tree/café/sub/é.txt
printf 'line one\r\nline two\n' >"tree/中文/深/更深/最深.txt"
head -c 5000 /dev/urandom >tree/中文/数据.bin
head -c 300000 /dev/urandom >tree/big.bin
printf 'smile' >tree/Ελληνικά/😀.txt
: >tree/empty
printf 'dot' >tree/.hidden
file_count=$(find tree -type f | wc -l)
stored_names tree >names.expected

echo "-- pair build"
win build_pair -b pair.zpk tree
grep -qx -- "- collected $file_count files" build_pair.out || fail "the build did not collect all files"
sed -n 's/^- import //p' build_pair.out | LC_ALL=C sort >names.imported
diff -u names.expected names.imported >&2 || fail "the build imported other names"
tail -n 2 build_pair.out | diff -u - <(printf '\n- %d files found\n' "$file_count") >&2 || fail "count line"
lin build_pair_linux -b pair_linux.zpk tree

echo "-- listing"
win list -l pair.zdx unused
lin list_linux -l pair.zdx unused
same_output list_linux.out list.out
sed -n 's/^  [0-9a-f]\{8\} [0-9 ]\{10\} //p' list.out | LC_ALL=C sort >names.listed
diff -u names.expected names.listed >&2 || fail "the listing shows other names"
win list_of_linux -l pair_linux.zpk unused
lin list_of_linux_linux -l pair_linux.zpk unused
same_output list_of_linux_linux.out list_of_linux.out

echo "-- extraction"
mkdir -p w l wl lw
(cd w && mkdir out && win ../extract ../pair.zpk out)
(cd l && mkdir out && lin ../extract_linux ../pair.zpk out)
same_output extract_linux.out extract.out
same_tree tree w/out
same_tree tree l/out
# Each build reads the other's archives.
(cd wl && mkdir out && win ../extract_of_linux ../pair_linux.zdx out)
same_tree tree wl/out
(cd lw && mkdir out && lin ../extract_by_linux ../pair.zdx out)
same_tree tree lw/out

echo "-- overwrite question through standard input"
# Every extracted file is changed; the answers refuse the first file, take the second and then all.
while IFS= read -r -d '' f; do printf 'changed' >>"$f"; done < <(find w/out l/out -type f -print0)
printf 'n\ny\nall\n' >answers
input=$e2e/answers
(cd w && win ../again ../pair.zpk out)
(cd l && lin ../again_linux ../pair.zpk out)
input=/dev/null
same_output again_linux.out again.out
[ "$(grep -c 'do you want to overwrite it (y/N/all)?' again.out)" = 3 ] || fail "not three questions"
same_tree l/out w/out
[ "$(diff -rq tree w/out | wc -l)" = 1 ] || fail "not exactly the refused file kept its changes"

echo "-- a command prompt: -y, -n and a quoted folder that ends in a backslash"
# Batch files run by cmd, as a user types the lines: the C runtime delivers "out dir\" as out dir",
# which the tool reads as the folder out dir\. Re-extractions and a rebuild over existing files ask
# nothing and read no input.
mkdir -p "bat/out dir"
cp "$exe" pair.zpk pair.zdx bat/
# Writes $1.bat (CR LF) with the command line $2 and runs it with cmd under Wine; as win does, with
# standard output in $1.out.
bat() {
  local name=$1 rc=0
  printf '@chcp 65001 >nul\r\n@vorlix.exe %s\r\n@exit /b %%ERRORLEVEL%%\r\n' "$2" >"bat/$name.bat"
  (cd bat && setarch x86_64 -R wine cmd /c "$name.bat" <"$input" >"$name.crlf" 2>"$name.err") || rc=$?
  [ "$rc" = "$status" ] || { cat "bat/$name.crlf" "bat/$name.err" >&2; fail "$2 in a batch file exited $rc, not $status"; }
  sed 's/\r$//' "bat/$name.crlf" >"bat/$name.out"
  if grep -q 'do you want to overwrite it' "bat/$name.out"; then fail "$2 asked a question"; fi
}
printf 'y\ny\ny\ny\ny\ny\ny\ny\ny\n' >yes_answers
input=$e2e/yes_answers
bat first 'pair.zpk "out dir\"'
grep -qxF -- '- set folder out dir\' bat/first.out || fail "the folder \"out dir\\\" was not read as out dir\\"
same_tree tree "bat/out dir"
while IFS= read -r -d '' f; do printf 'changed' >>"$f"; done < <(find "bat/out dir" -type f -print0)
cp -r "bat/out dir" changed
bat keep '-n pair.zpk "out dir\"'
same_tree changed "bat/out dir"
grep -c '^  [0-9a-f]\{8\} ' bat/keep.out | grep -qx "$file_count" || fail "-n did not list every kept file"
bat replace '-y pair.zpk "out dir\"'
same_tree tree "bat/out dir"
bat rebuild '-b -y pair.zpk "out dir\"'
grep -qx -- "- collected $file_count files" bat/rebuild.out || fail "the rebuild with -y did not collect all files"
cp bat/pair.zpk rebuilt.zpk
cp bat/pair.zdx rebuilt.zdx
status=1
bat refuse '-n -b pair.zpk "out dir\"'
status=0
[ "$(sed -n '7,$p' bat/refuse.out)" = '- start building of pair.zpk' ] || fail "-n in a build did not end as a refusal"
cmp bat/pair.zpk rebuilt.zpk && cmp bat/pair.zdx rebuilt.zdx || fail "-n in a build changed the pair"
input=/dev/null

echo "-- the console: a wait for Enter only in a console of the tool's own"
# script gives Wine a terminal, which Wine makes a console. Started by cmd, the tool shares that
# console and must end at once; started alone in it, as Explorer starts it, it must say what to do
# and wait for Enter. With standard input redirected it never waits. Wine draws the console with
# escape sequences, taken out here.
plain() { sed 's/\x1b\[1C/ /g; s/\x1b\[[0-9;?]*[a-zA-Z]//g; s/\r//g' "$1"; }
console_rc=0
timeout 60 script -qec "setarch x86_64 -R wine cmd /c $(printf %q "$exe")" /dev/null </dev/null >prompt.tty || console_rc=$?
[ "$console_rc" = 1 ] || fail "started from a prompt with no arguments, vorlix.exe exited $console_rc, not 1"
plain prompt.tty | grep -q 'Options' || fail "started from a prompt, vorlix.exe showed no usage"
if plain prompt.tty | grep -q 'Press Enter'; then fail "started from a prompt, vorlix.exe waited"; fi
console_rc=0
timeout 60 script -qec "setarch x86_64 -R wine $(printf %q "$exe") </dev/null" /dev/null </dev/null >redirected.tty || console_rc=$?
[ "$console_rc" = 1 ] || fail "with standard input redirected, vorlix.exe exited $console_rc, not 1"
if plain redirected.tty | grep -q 'Press Enter'; then fail "with standard input redirected, vorlix.exe waited"; fi
mkfifo enter
script -qec "setarch x86_64 -R wine $(printf %q "$exe")" /dev/null <enter >alone.tty &
alone_pid=$!
exec 3>enter
for _ in $(seq 300); do plain alone.tty | grep -q 'Press Enter' && break; sleep 0.1; done
plain alone.tty | grep -q 'Press Enter to close this window' || fail "alone in its console, vorlix.exe did not say what to do"
sleep 2
kill -0 "$alone_pid" 2>/dev/null || fail "alone in its console, vorlix.exe did not wait for Enter"
printf '\r' >&3
exec 3>&-
for _ in $(seq 300); do kill -0 "$alone_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$alone_pid" 2>/dev/null; then
  kill "$alone_pid"
  fail "vorlix.exe did not end after Enter"
fi
console_rc=0
wait "$alone_pid" || console_rc=$?
[ "$console_rc" = 1 ] || fail "after Enter, vorlix.exe exited $console_rc, not 1"

echo "-- re-extraction with -y: workers replace the files"
while IFS= read -r -d '' f; do printf 'changed' >>"$f"; done < <(find w/out l/out -type f -print0)
(cd w && win ../again_y -y ../pair.zpk out)
(cd l && lin ../again_y_linux -y ../pair.zpk out)
same_output again_y_linux.out again_y.out
same_tree tree w/out
[ -z "$(find w/out -name '.vorlix-*')" ] || fail "re-extraction left files of its own"

echo "-- DAT build and extraction"
source_file=tree/中文/数据.bin
win build_dat -b données.dat "$source_file"
{
  sed -n '1,6p' build_pair.out  # the banner
  printf -- '- start building of données.dat\n- one file only (DAT) %s\n- import %s\n\n- 1 files found\n' \
    "$source_file" "$source_file"
} >build_dat.expected
same_output build_dat.expected build_dat.out
mkdir -p dat
win extract_dat données.dat dat
{
  sed -n '1,6p' build_pair.out
  printf -- '- open données.dat\n- set folder dat\n  00000000 %-10u unpacked.dat\n\n- 1 files found\n' \
    "$(stat -c %s données.dat)"
} >extract_dat.expected
same_output extract_dat.expected extract_dat.out
cmp "$source_file" dat/unpacked.dat || fail "the DAT file's member differs from its source"

echo "-- replacing a pair: ReplaceFileW, and a read-only index refused with the old pair kept"
mkdir -p "$e2e/replace/src" && cd "$e2e/replace"
printf 'first' >src/a.txt
win replace_first -b out.zpk src
printf 'second' >src/a.txt
printf 'a\n' >answers
input=$e2e/replace/answers
win replace_again -b out.zpk src
mkdir -p back && (cd back && input=/dev/null && win ../replace_back ../out.zpk .)
[ "$(cat back/a.txt)" = second ] || fail "the pair was not replaced"
cp out.zpk before.zpk
cp out.zdx before.zdx
# Wine shows a file without write permission as read-only.
chmod a-w out.zdx
printf 'third' >src/a.txt
status=1
win replace_refused -b out.zpk src
status=0
input=/dev/null
# The system's own words for ERROR_ACCESS_DENIED ("Access is denied" on Windows, "Access denied" in Wine).
tr -d '\r' <replace_refused.err | grep -qx 'Error: Access \(is \)\?denied' || fail "the read-only index was not refused"
grep -q -- '- set folder' replace_refused.out && fail "the refused build went on to its folder"
cmp out.zpk before.zpk && cmp out.zdx before.zdx || fail "the refused build changed the pair"
[ -z "$(find . -name '.vorlix-*')" ] || fail "the refused build left $(find . -name '.vorlix-*')"
chmod u+w out.zdx
cd "$e2e"

echo "-- names leading outside the folder"
# A pair made from a harmless tree, whose index is then patched: zz\evil.txt becomes ..\evil.txt,
# Xvorlix_ci_abs.txt becomes \vorlix_ci_abs.txt and Cqvorlix_ci_drive.txt becomes C:vorlix_ci_drive.txt.
mkdir -p hostile_tree/zz
printf 'evil' >hostile_tree/zz/evil.txt
printf 'evil' >hostile_tree/Xvorlix_ci_abs.txt
printf 'evil' >hostile_tree/Cqvorlix_ci_drive.txt
printf 'safe' >hostile_tree/safe.txt
lin build_hostile -b hostile.zpk hostile_tree
# A stored name: UTF-16LE units combined with 0xAA, and the terminator AA 00, as a Perl pattern.
stored() {
  local text=$1 out='' i code
  for ((i = 0; i < ${#text}; i++)); do
    printf -v code '%d' "'${text:i:1}"
    printf -v out '%s\\x%02X\\x00' "$out" $((code ^ 0xAA))
  done
  printf '%s\\xAA\\x00' "$out"
}
patch_name() {
  perl -0777 -pe "\$n = s/$(stored "$1")/$(stored "$2")/g; die qq(no single \"$1\"\n) unless \$n == 1" \
    hostile.zdx >hostile.zdx.new
  mv hostile.zdx.new hostile.zdx
}
patch_name 'zz\evil.txt' '..\evil.txt'
patch_name 'Xvorlix_ci_abs.txt' '\vorlix_ci_abs.txt'
patch_name 'Cqvorlix_ci_drive.txt' 'C:vorlix_ci_drive.txt'
outside=(/vorlix_ci_abs.txt "$WINEPREFIX/drive_c/vorlix_ci_drive.txt" h/evil.txt)
for f in "${outside[@]}"; do [ ! -e "$f" ] || fail "$f exists before the run"; done
win list_hostile -l hostile.zdx unused
lin list_hostile_linux -l hostile.zdx unused
same_output list_hostile_linux.out list_hostile.out
for name in '..\evil.txt' '\vorlix_ci_abs.txt' 'C:vorlix_ci_drive.txt'; do
  grep -qF " $name" list_hostile.out || fail "$name is not listed"
done
mkdir -p h/out
(cd h && win ../extract_hostile ../hostile.zpk out)
for f in "${outside[@]}"; do
  if [ -e "$f" ]; then
    rm -f "$f"
    fail "vorlix.exe wrote $f, outside its folder"
  fi
done
[ "$(stored_names h/out)" = safe.txt ] || fail "the hostile archive's safe file alone should be written"
[ "$(cat h/out/safe.txt)" = safe ] || fail "safe.txt has other contents"

echo "-- files that another program holds, names Windows reads as something else"
mkdir -p "$e2e/held" && cd "$e2e/held"
# A second process that holds $1 for $3 ms (with delete sharing when $2 is delete); returns once
# it has the file.
hold() {
  rm -f held
  (env VORLIX_HOLD="$1" VORLIX_HOLD_SHARING="$2" VORLIX_HOLD_MS="$3" setarch x86_64 -R wine \
    "$cross/vorlix_unit_tests.exe" --gtest_also_run_disabled_tests --gtest_filter=WindowsHeldFiles.DISABLED_HoldAFile \
    >hold.log 2>&1) &
  holder_pid=$!
  for _ in $(seq 300); do [ -e held ] && return; sleep 0.1; done
  fail "the holder did not get $1"
}
mkdir -p src
printf 'new' >src/a.txt
printf 'other' >src/b.txt
lin build_held -b held.zpk src
for sharing in read delete; do
  mkdir -p "out_$sharing"
  printf 'old' >"out_$sharing/a.txt"
  hold "out_$sharing/a.txt" "$sharing" 800
  win "replace_held_$sharing" -y held.zpk "out_$sharing"
  wait "$holder_pid"
  [ "$(cat "out_$sharing/a.txt")" = new ] || fail "-y kept the old contents of a file held with $sharing sharing"
  # The wait is said after the held file's line, where its rename waits, as one processor says it.
  grep -A1 ' a\.txt$' "replace_held_$sharing.out" | grep -q 'in use by another program' ||
    fail "the wait for a file held with $sharing sharing was not said after its line"
  [ -z "$(find "out_$sharing" -name '.vorlix-*')" ] || fail "-y left files of its own beside a held file"
  # A commit over a held pair waits out the hold.
  cp held.zpk "pair_$sharing.zpk"
  cp held.zdx "pair_$sharing.zdx"
  printf 'newer' >src/a.txt
  hold "pair_$sharing.zpk" "$sharing" 800
  win "commit_held_$sharing" -b -y "pair_$sharing.zpk" src
  wait "$holder_pid"
  printf 'new' >src/a.txt
  mkdir -p "back_$sharing"
  win "back_$sharing" "pair_$sharing.zpk" "back_$sharing"
  [ "$(cat "back_$sharing/a.txt")" = newer ] || fail "a commit over a pair held with $sharing sharing kept the old pair"
  [ -z "$(find . -maxdepth 1 -name '.vorlix-*')" ] || fail "a commit over a held pair left $(find . -maxdepth 1 -name '.vorlix-*')"
done
# An in-use error says so.
hold held.zpk read 6000
status=1
win in_use -b -y held.zpk src
status=0
wait "$holder_pid"
grep -q 'in use by another program' in_use.out || fail "a pair held past the wait was not said to be in use"

# A dangling link at an entry's name is something there: nothing is written through it.
mkdir -p linked
ln -s "$e2e/held/outside.txt" linked/a.txt
status=1
win through_link held.zpk linked
status=0
[ ! -e outside.txt ] || fail "vorlix.exe wrote through a link at an entry's name"

# A stored name with ':' would be a stream of another file: listed, never written. A name Windows
# reads as a device, found in a source folder, is a file read as such.
mkdir -p colon_tree
printf 'stream' >colon_tree/aqb
printf 'safe' >colon_tree/safe.txt
lin build_colon -b colon.zpk colon_tree
perl -0777 -pe "\$n = s/$(stored aqb)/$(stored a:b)/g; die qq(no single aqb\\n) unless \$n == 1" colon.zdx >colon.zdx.new
mv colon.zdx.new colon.zdx
mkdir -p colon_out
win extract_colon colon.zpk colon_out
grep -q ' a:b$' extract_colon.out || fail "the name a:b is not listed"
[ "$(stored_names colon_out)" = safe.txt ] || fail "the name a:b was written: $(stored_names colon_out)"
mkdir -p device_src
printf 'console?' >device_src/con.txt
printf 'plain' >device_src/plain.txt
win build_device -b device.zpk device_src
grep -qx -- '- import con.txt' build_device.out || fail "con.txt was not imported"
win list_device -l device.zpk unused
lin list_device_linux -l device.zpk unused
same_output list_device_linux.out list_device.out

# A closed standard output fails the run.
mkdir -p closed_out
rc=0
set +o pipefail
env "${wine_env[@]}" setarch x86_64 -R wine "$exe" "$e2e/pair.zpk" closed_out 2>pipe.err | head -c 1 >/dev/null || true
rc=${PIPESTATUS[0]}
set -o pipefail
[ "$rc" = 1 ] || fail "with its standard output closed, vorlix.exe exited $rc, not 1"
cd "$e2e"

echo "-- a stopped extraction leaves exactly the files of its printed lines"
# 1500 small members and large ones among them, so that a run is still going when it is stopped.
mkdir -p "$e2e/stop" && cd "$e2e/stop"
mkdir -p stop_tree/big stop_tree/d0 stop_tree/d1 stop_tree/d2
for i in $(seq 0 1499); do
  head -c $((200 + i * 37 % 3000)) /dev/urandom >"stop_tree/d$((i % 3))/f$i.txt"
  if [ $((i % 300)) = 50 ]; then head -c 12000000 /dev/urandom >"stop_tree/big/large$i.bin"; fi
done
stop_total=$(find stop_tree -type f | wc -l)
"$ref" -b stop.zpk stop_tree >/dev/null
# The stored names of the complete listing lines of $1, sorted.
listed_names() {
  sed -n 's/\r$//; s/^  [0-9a-f]\{8\} [0-9 ]\{10\} //p' "$1" | LC_ALL=C sort
}
# Every file below out is whole and listed in $1, and every listed file is there; with $2 (a re-
# extraction over files that said "old"), an unlisted file is the old one.
only_listed_files() {
  local name file
  stored_names out >on_disk
  listed_names "$1" >listed
  if [ -n "${2:-}" ]; then
    while IFS= read -r name; do
      file=${name//\\//}
      if grep -qxF -- "$name" listed; then
        cmp -s "out/$file" "stop_tree/$file" || fail "$1: the listed $name is not whole"
      else
        [ "$(cat "out/$file")" = old ] || fail "$1: the unlisted $name is not the old file"
      fi
    done <on_disk
    [ "$(wc -l <on_disk)" = "$stop_total" ] || fail "$1: a file of the old tree is gone"
  else
    diff -u listed on_disk >&2 || fail "$1: the files are not those of the printed lines"
    while IFS= read -r name; do
      file=${name//\\//}
      cmp -s "out/$file" "stop_tree/$file" || fail "$1: $name is not whole"
    done <on_disk
  fi
}
stopped=0
for mode in fresh again; do
  for cpus in 0 all; do
    for lines in 200 900; do
      run=$mode-$cpus-$lines
      rm -rf out && mkdir out
      args=(stop.zpk out)
      if [ "$mode" = again ]; then
        (cd stop_tree && find . -type d -exec mkdir -p ../out/{} \; && find . -type f -exec sh -c 'printf old >"../out/$1"' _ {} \;)
        args=(-y stop.zpk out)
      fi
      pin=()
      [ "$cpus" = all ] || pin=(taskset -c "$cpus")
      "${pin[@]}" setarch x86_64 -R wine "$exe" "${args[@]}" >"$run.crlf" 2>"$run.err" &
      stop_pid=$!
      for _ in $(seq 600); do
        [ "$(grep -c '^  ' "$run.crlf" 2>/dev/null)" -lt "$lines" ] || break
        sleep 0.05
      done
      # Wine turns SIGINT into CTRL_C_EVENT.
      kill -INT "$stop_pid" 2>/dev/null || true
      rc=0
      wait "$stop_pid" || rc=$?
      case $rc in
        0) ;;
        1) stopped=$((stopped + 1)) ;;
        *) cat "$run.err" >&2; fail "$run: a stopped extraction exited $rc" ;;
      esac
      only_listed_files "$run.crlf" "$([ "$mode" = again ] && echo old)"
    done
  done
done
[ "$stopped" -gt 0 ] || fail "no extraction was stopped: the console event did not come"

# A reader that goes away: the failed write ends the run at once, in words, with whole files only.
rm -rf out && mkdir out
set +o pipefail
setarch x86_64 -R wine "$exe" stop.zpk out 2>pipe.err | head -c 3000 >/dev/null
rc=${PIPESTATUS[0]}
set -o pipefail
[ "$rc" = 1 ] || fail "with its reader gone, vorlix.exe exited $rc, not 1"
grep -q 'Invalid argument' pipe.err && fail "a closed pipe reads as an invalid argument: $(cat pipe.err)"
[ "$(stored_names out | wc -l)" -lt "$stop_total" ] || fail "with its reader gone, the extraction went on to its end"
while IFS= read -r name; do
  file=${name//\\//}
  cmp -s "out/$file" "stop_tree/$file" || fail "with its reader gone, $name is not whole"
done < <(stored_names out)
# So does -p, whose contents go out through a write of their own.
set +o pipefail
setarch x86_64 -R wine "$exe" -p -i "*" stop.zpk x 2>pipe.err | head -c 3000 >/dev/null
rc=${PIPESTATUS[0]}
set -o pipefail
[ "$rc" = 1 ] || fail "with its reader gone, vorlix.exe -p exited $rc, not 1"
grep -q 'Invalid argument' pipe.err && fail "a closed pipe reads as an invalid argument with -p: $(cat pipe.err)"
cd "$e2e"

echo "-- a tree eight folders deep"
# The folder names of 49 characters make the deep name about 410 characters: the Linux tool collects
# both files and refuses the deep one as longer than an index entry holds. So must vorlix.exe, which
# once listed only top.txt and went on.
mkdir -p "$e2e/eight" && cd "$e2e/eight"
deep_path=src
for level in 1 2 3 4 5 6 7 8; do deep_path+=/$(printf 'folder%d_%041d' "$level" 0); done
mkdir -p "$deep_path"
printf 'top' >src/top.txt
printf 'deep' >"$deep_path/deep.txt"
status=1
win eight -b a.zpk src
ls a.* >/dev/null 2>&1 && fail "vorlix.exe left outputs of a failed build: $(ls a.*)"
lin eight_linux -b a.zpk src
status=0
ls a.* >/dev/null 2>&1 && fail "the Linux tool left outputs of a failed build"
grep -qx -- '- collected 2 files' eight.out || fail "the build did not collect both files"
same_output eight_linux.out eight.out

# Nested folders below $1 whose Windows path (Z: and the Unix path) is $2 characters; prints it.
fit() {
  local text=$1
  while [ ${#text} -lt "$2" ]; do text+="-$1"; done
  printf '%s' "${text:0:$2}"
}
long_folder() {
  local path=$1 want=$2 left part
  for (( ; ; )); do
    left=$((want - 2 - ${#path}))
    [ "$left" -gt 0 ] || break
    part=$((left - 1))
    [ "$part" -le 40 ] || part=40
    # Never a last name of no characters.
    [ $((left - 1 - part)) != 1 ] || part=$((part - 1))
    path+=/$(fit Mods-Ünïcødé "$part")
  done
  [ $((2 + ${#path})) = "$want" ] || fail "no folder of $want characters below $1"
  mkdir -p "$path"
  printf '%s' "$path"
}

echo "-- paths past 400 characters, from a working folder of 200"
# Stored names of up to 250 characters below a working folder of 200: every call goes past MAX_PATH.
# The source folder of the second build and the output folder of the second extraction are past 248
# characters themselves, so the tool works in a folder that the process cannot enter.
work=$(long_folder "$e2e/long" 200)
cd "$work"
levels=(Ελληνικά-φάκελος 中文目录-深 café-crème Ünïcødé-Ordner 日本語のフォルダ)
tree_path=deep_tree
for level in "${levels[@]}"; do
  tree_path+=/$(fit "$level" 45)
  mkdir -p "$tree_path"
done
printf 'readme\n' >deep_tree/readme.txt
first_level=deep_tree/$(fit "${levels[0]}" 45)
head -c 70000 /dev/urandom >"$first_level/données.bin"
printf 'deepest\r\n' >"$tree_path/最深のファイル.txt"
: >"$tree_path/空.txt"
deepest=0
while IFS= read -r name; do [ ${#name} -le "$deepest" ] || deepest=${#name}; done < <(stored_names deep_tree)
[ $((200 + 1 + ${#tree_path})) -gt 400 ] && [ "$deepest" -le 255 ] || fail "the long tree is not as meant"
long_files=$(find deep_tree -type f | wc -l)

win build_long -b long.zpk deep_tree
lin build_long_linux -b long_linux.zpk deep_tree
grep -qx -- "- collected $long_files files" build_long.out || fail "the long build did not collect all files"
sed -n 's/^- import //p' build_long.out | LC_ALL=C sort | diff -u <(stored_names deep_tree) - >&2 ||
  fail "the long build imported other names"
win list_long -l long.zdx unused
lin list_long_linux -l long.zdx unused
same_output list_long_linux.out list_long.out
win list_long_of_linux -l long_linux.zdx unused
lin list_long_of_linux_linux -l long_linux.zdx unused
same_output list_long_of_linux_linux.out list_long_of_linux.out
mkdir -p w/out l/out wl/out
(cd w && win ../extract_long ../long.zpk out)
(cd l && lin ../extract_long_linux ../long.zpk out)
same_output extract_long_linux.out extract_long.out
same_tree deep_tree w/out
same_tree deep_tree l/out
(cd wl && win ../extract_long_of_linux ../long_linux.zpk out)
same_tree deep_tree wl/out

out_deep=out_deep/$(fit Ausgabe-Ordner-ü 60)
mkdir -p "$out_deep" out_deep_l
[ $((200 + 1 + ${#out_deep})) -gt 248 ] && [ $((200 + 1 + ${#first_level})) -gt 248 ] ||
  fail "the folders meant to be past 248 characters are not"
win build_sub -b sub.zpk "$first_level"
lin build_sub_linux -b sub_linux.zpk "$first_level"
sed -n 's/^- import //p' build_sub.out | LC_ALL=C sort | diff -u <(stored_names "$first_level") - >&2 ||
  fail "the build in a folder past 248 characters imported other names"
win list_sub -l sub.zdx unused
lin list_sub_linux -l sub.zdx unused
same_output list_sub_linux.out list_sub.out
win extract_sub sub_linux.zpk "$out_deep"
lin extract_sub_linux sub.zpk out_deep_l
same_tree "$first_level" "$out_deep"
same_tree "$first_level" out_deep_l

echo "-- a name of 100 CJK characters"
# In the GBK locale, where Wine can hold the name: the walk finds it whole, and extraction writes it.
mkdir -p "$e2e/cjk" && cd "$e2e/cjk"
cjk_name=$(printf '字%.0s' $(seq 100)).txt
gbk_name=$(printf '%s' "$cjk_name" | iconv -f UTF-8 -t GBK)
mkdir -p cjk_tree cjk_out
printf 'hundred' >"cjk_tree/$gbk_name"
printf 'after' >cjk_tree/after.txt
wine_env=(LOCPATH="$gbk_locale" LC_ALL=zh_CN.GBK)
win build_cjk -b cjk.zpk cjk_tree
grep -qx -- '- collected 2 files' build_cjk.out || fail "the build did not collect the long CJK name"
grep -qxF -- "- import $cjk_name" build_cjk.out || fail "the long CJK name was not imported whole"
win list_cjk -l cjk.zdx unused
win extract_cjk cjk.zpk cjk_out
wine_env=()
lin list_cjk_linux -l cjk.zdx unused
same_output list_cjk_linux.out list_cjk.out
same_tree cjk_tree cjk_out

cd "$repo"
echo "== Windows checks passed in $((SECONDS - started)) s"
