#!/usr/bin/env bash
# CI, layout: checks that the C++ files under src/, tests/ and bench/ are as clang-format (Debian's
# clang-format package) would lay them out with .clang-format, and names every file that is not.
#   bash .ci/format.sh         check; exits 1 when a file would change
#   bash .ci/format.sh --fix   rewrite those files in place
set -euo pipefail
cd "$(dirname "$0")/.."

fix=
case "${1:-}" in
  "") ;;
  --fix) fix=1 ;;
  *)
    echo "usage: $0 [--fix]" >&2
    exit 2
    ;;
esac

if ! command -v clang-format >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends clang-format
fi

# The tracked files and the new ones not yet added, without those that git ignores.
mapfile -t files < <(git ls-files --cached --others --exclude-standard -- \
  'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h' | sort -u)
for i in "${!files[@]}"; do [ -f "${files[$i]}" ] || unset "files[$i]"; done
[ ${#files[@]} -gt 0 ] || { echo "no C++ files found" >&2; exit 1; }

if [ -n "$fix" ]; then
  clang-format -i --style=file "${files[@]}"
  echo "formatted ${#files[@]} files with $(clang-format --version)"
  exit 0
fi

unformatted=()
for f in "${files[@]}"; do
  clang-format --dry-run -Werror --style=file "$f" 2>/dev/null || unformatted+=("$f")
done
if [ ${#unformatted[@]} -gt 0 ]; then
  printf '%s\n' "${unformatted[@]}" >&2
  echo "${#unformatted[@]} of ${#files[@]} files are not laid out as .clang-format says" \
    "($(clang-format --version)); bash .ci/format.sh --fix rewrites them" >&2
  exit 1
fi
echo "${#files[@]} files laid out as .clang-format says"
