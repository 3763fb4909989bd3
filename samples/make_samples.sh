#!/usr/bin/env bash
# Makes the shipped sample archives from samples/folder with the tool itself:
# samples/sample.zpk + samples/sample.zdx (the whole folder) and samples/sample.dat (readme.txt).
# Usage: samples/make_samples.sh [path of the vorlix binary] [output folder]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
tool="$(realpath "${1:-$here/../build/vorlix}")"
out="$(realpath "${2:-$here}")"
rm -f "$out/sample.zpk" "$out/sample.zdx" "$out/sample.dat"
"$tool" -b "$out/sample.zpk" "$here/folder" >/dev/null
"$tool" -b "$out/sample.dat" "$here/folder/readme.txt" >/dev/null
