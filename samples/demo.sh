#!/usr/bin/env bash
# Builds vorlix if needed, then shows it on the shipped sample: lists and extracts the sample pair
# and DAT file, rebuilds a pair from samples/folder and extracts it again, and compares every file.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
if [ ! -x build/vorlix ]; then
  cmake -S . -B build -G Ninja >/dev/null
fi
cmake --build build --target vorlix >/dev/null
tool="$top/build/vorlix"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

echo "### vorlix -l samples/sample.zpk out"
"$tool" -l samples/sample.zpk out

echo "### vorlix samples/sample.zpk $work/extracted"
mkdir "$work/extracted"
"$tool" samples/sample.zpk "$work/extracted"
diff -r samples/folder "$work/extracted" && echo "### the extracted files equal samples/folder"

echo "### vorlix samples/sample.dat $work/dat"
mkdir "$work/dat"
"$tool" samples/sample.dat "$work/dat"
cmp samples/folder/readme.txt "$work/dat/unpacked.dat" && echo "### unpacked.dat equals samples/folder/readme.txt"

echo "### vorlix -b $work/rebuilt.zpk samples/folder"
"$tool" -b "$work/rebuilt.zpk" samples/folder
mkdir "$work/round_trip"
"$tool" "$work/rebuilt.zpk" "$work/round_trip" >/dev/null
diff -r samples/folder "$work/round_trip" && echo "### the rebuilt archive extracts to samples/folder again"
