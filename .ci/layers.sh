#!/usr/bin/env bash
# CI: each folder of src/ includes only its own headers and those of the layers below it:
# platform < core < engine, format < extract, rebuild < app. Tests beside the code are left out.
set -euo pipefail
cd "$(dirname "$0")/.."

rank() {
  case "$1" in
    platform) echo 0 ;;
    core) echo 1 ;;
    engine | format) echo 2 ;;
    extract | rebuild) echo 3 ;;
    app) echo 4 ;;
    *) echo 99 ;;
  esac
}

bad=0
for file in src/*/*.h src/*/*.cpp; do
  case "$file" in *_test.cpp) continue ;; esac
  folder=$(basename "$(dirname "$file")")
  own=$(rank "$folder")
  while read -r included; do
    other=${included%%/*}
    [ "$other" = "$folder" ] && continue
    if [ "$(rank "$other")" -ge "$own" ]; then
      echo "$file includes $included, which is not below $folder"
      bad=1
    fi
  done < <(sed -n 's/^#include "\([a-z_]*\/[^"]*\)".*/\1/p' "$file")
done
[ "$bad" = 0 ] && echo "every folder of src/ includes only the layers below it"
exit "$bad"
