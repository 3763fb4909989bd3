#!/usr/bin/env bash
# CI, release packages: builds the tool in Release for Linux and, with mingw-w64, for Windows, makes
# the packages with cpack and checks what a user gets from them. The .tar.gz must hold bin/vorlix
# and the man page; the .deb must install with apt-get, put a vorlix on the PATH that extracts the
# samples it brings, and go again (this needs root, as in CI); the .zip must hold vorlix.exe, the
# Windows README.txt (CR LF) and the sample archives, and the vorlix.exe taken out of it must list
# and extract the samples under Wine exactly as the Linux tool does. The packages are left in
# build-release/:
#   vorlix-<version>-linux-x86_64.tar.gz   vorlix_<version>_amd64.deb   vorlix-<version>-win64.zip
# Wine's prefix and the unpacked packages live in one scratch folder that is removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
started=$SECONDS

export DEBIAN_FRONTEND=noninteractive
need=()
for pkg in cmake ninja-build g++ zlib1g-dev dpkg-dev g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${need[@]}"
fi

out=$repo/build-release
linux_tree=$out/linux
windows_tree=$out/windows
jobs=$(nproc)

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vorlix-release.XXXXXX")
export WINEPREFIX=$scratch/prefix
export WINEDEBUG=-all
export WINEARCH=win64
export LC_ALL=C.UTF-8
mkdir -p "$WINEPREFIX"

boot_pid=
cleanup() {
  local status=$?
  if [ -n "$boot_pid" ]; then kill "$boot_pid" 2>/dev/null || true; fi
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  rm -rf "$scratch"
  exit "$status"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# As in .ci/windows.sh: a persistent Wine server and a prefix booted while the builds compile, and
# setarch -R, without which a Wine start now and then fails at once.
wineserver -p </dev/null >/dev/null 2>&1
setarch x86_64 -R wine wineboot --init </dev/null >/dev/null 2>&1 &
boot_pid=$!

echo "== builds"
cmake -S . -B "$linux_tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORLIX_TESTS=OFF >/dev/null
cmake --build "$linux_tree" -j "$jobs" --target vorlix
cmake -S . -B "$windows_tree" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
  -DVORLIX_TESTS=OFF >/dev/null
cmake --build "$windows_tree" -j "$jobs" --target vorlix
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$linux_tree/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $linux_tree/CMakeCache.txt"

echo "== packages"
rm -f "$out"/vorlix-*.tar.gz "$out"/vorlix_*.deb "$out"/vorlix-*.zip
(cd "$linux_tree" && cpack -B "$out" >/dev/null)
(cd "$windows_tree" && cpack -B "$out" >/dev/null)
tgz=$out/vorlix-$version-linux-x86_64.tar.gz
zip=$out/vorlix-$version-win64.zip
deb=$out/vorlix_${version}_amd64.deb
[ -f "$tgz" ] || fail "cpack made no $tgz"
[ -f "$deb" ] || fail "cpack made no $deb"
[ -f "$zip" ] || fail "cpack made no $zip"

# Every name a package must hold, below its top folder.
holds() {
  local package=$1 top=$2 listing
  shift 2
  listing=$(cmake -E tar tf "$package")
  for name in "$@"; do
    grep -qxF "$top/$name" <<<"$listing" || fail "$(basename "$package") holds no $top/$name"
  done
}
holds "$tgz" "vorlix-$version-linux-x86_64" bin/vorlix share/man/man1/vorlix.1 share/doc/vorlix/samples/sample.zpk
holds "$zip" "vorlix-$version-win64" vorlix.exe README.txt samples/sample.zpk samples/sample.zdx samples/sample.dat
deb_listing=$(dpkg-deb -c "$deb" | awk '{print $NF}')
for name in ./usr/bin/vorlix ./usr/share/man/man1/vorlix.1 ./usr/share/doc/vorlix/README.md \
  ./usr/share/doc/vorlix/samples/sample.zpk ./usr/share/doc/vorlix/samples/sample.zdx \
  ./usr/share/doc/vorlix/samples/sample.dat; do
  grep -qxF "$name" <<<"$deb_listing" || fail "$(basename "$deb") holds no $name"
done
dpkg-deb -f "$deb" Depends | grep -qE '(^|, )zlib1g( |,|$)' || fail "$(basename "$deb") does not depend on zlib1g"
mkdir -p "$scratch/linux" "$scratch/windows"
(cd "$scratch/linux" && cmake -E tar xf "$tgz")
(cd "$scratch/windows" && cmake -E tar xf "$zip")
tool=$scratch/linux/vorlix-$version-linux-x86_64/bin/vorlix
unpacked=$scratch/windows/vorlix-$version-win64
exe=$unpacked/vorlix.exe
readme=$unpacked/README.txt
if grep -q $'[^\r]$\|^$' "$readme"; then fail "the zip's README.txt has a line break without CR"; fi
for text in 'vorlix.exe -y' 'vorlix.exe -u' 'vorlix.exe -t' '.\vorlix.exe' 'chcp 65001' 'Troubleshooting' "vorlix $version for Windows"; do
  grep -qF -- "$text" "$readme" || fail "the zip's README.txt does not say $text"
done
if grep -qF '/dev/null' "$readme"; then fail "the zip's README.txt speaks of /dev/null"; fi
for dll in $(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p'); do
  case "${dll,,}" in
    kernel32.dll | msvcrt.dll | advapi32.dll | user32.dll | shell32.dll) ;;
    *) fail "the packaged vorlix.exe needs $dll beside it" ;;
  esac
done

wait "$boot_pid" || fail "wineboot failed"
boot_pid=

echo "== the packaged tools on the samples"
# Runs the packaged vorlix.exe under Wine in the folder unzipped from the .zip, and the packaged
# Linux tool in its doc folder, which holds the samples too, with the same arguments: both must end
# with status 0 and print the same lines (CR LF from the .exe).
linux_doc=$scratch/linux/vorlix-$version-linux-x86_64/share/doc/vorlix
both() {
  local name=$1
  shift
  (cd "$unpacked" && setarch x86_64 -R wine ./vorlix.exe "$@" </dev/null >"$scratch/$name.crlf" 2>&1) ||
    { cat "$scratch/$name.crlf" >&2; fail "vorlix.exe $* failed"; }
  sed 's/\r$//' "$scratch/$name.crlf" >"$scratch/$name.win"
  (cd "$linux_doc" && "$tool" "$@" </dev/null >"$scratch/$name.linux" 2>&1) ||
    { cat "$scratch/$name.linux" >&2; fail "vorlix $* failed"; }
  diff -u "$scratch/$name.linux" "$scratch/$name.win" >&2 || fail "vorlix.exe $* printed other lines"
}
both list -l samples/sample.zpk unused
grep -qF 'maps\level1\water.fx' "$scratch/list.win" || fail "the listing misses maps\\level1\\water.fx"
mkdir "$unpacked/out" "$linux_doc/out" "$unpacked/dat" "$linux_doc/dat"
both extract samples/sample.zpk out
both extract_dat samples/sample.dat dat
for folder in "$unpacked" "$linux_doc"; do
  diff -r samples/folder "$folder/out" >&2 || fail "the tool of $folder extracted other files"
  cmp samples/folder/readme.txt "$folder/dat/unpacked.dat" || fail "the DAT sample extracted to other bytes"
done

echo "== the .deb installed with apt-get"
# One check at a time on a machine: two would remove each other's package.
if [ "$(id -u)" != 0 ]; then
  echo "skipped: installing a package needs root"
else
  exec 9>/var/lock/vorlix-release-deb.lock
  flock 9
  if dpkg-query -W -f='${Status}' vorlix 2>/dev/null | grep -q 'install ok installed'; then
    fail "a vorlix package is installed already; this check would remove it"
  fi
  apt-get install -y -q -o DPkg::Lock::Timeout=300 "$deb" >"$scratch/apt-install.log" 2>&1 ||
    { cat "$scratch/apt-install.log" >&2; fail "apt-get install $(basename "$deb") failed"; }
  installed_ok=0
  (
    [ "$(command -v vorlix)" = /usr/bin/vorlix ] || fail "vorlix on the PATH is $(command -v vorlix), not /usr/bin/vorlix"
    man -w vorlix >/dev/null 2>&1 || [ -f /usr/share/man/man1/vorlix.1 ] || fail "no manual page installed"
    mkdir -p "$scratch/deb/out"
    cd "$scratch/deb"
    vorlix /usr/share/doc/vorlix/samples/sample.zpk out </dev/null >deb.out 2>&1 || { cat deb.out >&2; fail "the installed vorlix failed"; }
    diff -r "$repo/samples/folder" out >&2 || fail "the installed vorlix extracted other files"
    vorlix -l /usr/share/doc/vorlix/samples/sample.dat x </dev/null >deb_dat.out 2>&1 ||
      { cat deb_dat.out >&2; fail "the installed vorlix failed on the DAT sample"; }
  ) || installed_ok=$?
  apt-get remove -y -q --purge -o DPkg::Lock::Timeout=300 vorlix >"$scratch/apt-remove.log" 2>&1 ||
    { cat "$scratch/apt-remove.log" >&2; fail "apt-get remove vorlix failed"; }
  [ "$installed_ok" = 0 ] || exit 1
  [ ! -e /usr/bin/vorlix ] || fail "/usr/bin/vorlix is left after the package's removal"
  flock -u 9
fi

echo "== $(basename "$tgz"), $(basename "$deb") and $(basename "$zip") in build-release/, made in $((SECONDS - started)) s"
