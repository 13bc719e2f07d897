#!/usr/bin/env bash
# Formatting and lint, before the tests: every C++ file is as clang-format (.clang-format) writes
# it and every page source as Prettier (web/.prettierrc.json) writes it (scripts/format rewrites
# them); ESLint (web/eslint.config.js) finds no error in the pages; the native folders keep to
# their layers (tools/layers/folder_includes.py); clang-tidy (.clang-tidy)
# finds nothing in the C++ files changed since main (or, on main itself, in its last commit)
# beyond their layout, with the build's compile commands. FC_TIDY_ALL=1 runs clang-tidy on every C++ file,
# FC_TIDY_JOBS at a time (half the cores).
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
failures=()
fail() { echo "05-lint: FAILED: $*"; failures+=("$1"); }

for tool in clang-format clang-tidy; do
  command -v "$tool" >/dev/null || { echo "05-lint: FAILED: $tool is not installed (scripts/deps/lint.apt)"; exit 1; }
done

echo "-- clang-format"
out=$(mktemp /tmp/fc-lint-XXXXXX)
trap 'rm -f "$out"' EXIT
# Each file's name once, when clang-format would change it; each run writes its own short lines.
scripts/lint-files cxx | xargs -r -P "$(nproc)" -n 20 sh -c 'for f; do
  clang-format --dry-run -Werror "$f" >/dev/null 2>&1 && continue
  clang-format --dry-run "$f" >/dev/null 2>&1 && echo "$f" || echo "error: clang-format could not read $f"
done' sh >"$out"
rc=0
grep -q '^error: ' "$out" && rc=1
unformatted=$(grep -v '^error: ' "$out" | sort)
if [ -n "$unformatted" ]; then
  sed 's/^/  not formatted: /' <<<"$unformatted"
  fail "clang-format (run scripts/format)"
elif [ "$rc" -ne 0 ]; then
  head -20 "$out"
  fail "clang-format did not run"
fi

echo "-- prettier"
# --list-different names each file Prettier would change (and exits 1 then).
unformatted=$(cd web && ../scripts/lint-files web | sed 's|^web/||' | xargs -r node_modules/.bin/prettier --list-different)
if [ -n "$unformatted" ]; then
  sed 's|^|  not formatted: web/|' <<<"$unformatted"
  fail "prettier (run scripts/format)"
fi

echo "-- eslint"
(cd web && node_modules/.bin/eslint --no-warn-ignored .) || fail "eslint"

echo "-- layers"
# The native folders include only their own layer and the ones below it (docs/ARCHITECTURE.md),
# and no features include each other in a circle.
python3 tools/layers/folder_includes.py || fail "layers (tools/layers/folder_includes.py)"

echo "-- clang-tidy"
db="$top/build/compile_commands.json"
if [ ! -f "$db" ]; then
  fail "clang-tidy: no build/compile_commands.json (run scripts/build)"
else
  if [ "${FC_TIDY_ALL:-}" = 1 ]; then
    mapfile -t changed < <(scripts/lint-files cxx)
  else
    base=""
    if git rev-parse -q --verify main >/dev/null && [ "$(git rev-parse HEAD)" != "$(git rev-parse main)" ]; then
      base=$(git merge-base HEAD main)
    elif git rev-parse -q --verify HEAD~1 >/dev/null; then
      base=HEAD~1
    fi
    if [ -n "$base" ]; then
      mapfile -t changed < <(git diff --name-only --diff-filter=AMR "$base" -- '*.cpp' '*.cc' ':!:tests/fixtures/**')
      # A file whose change is only its layout (a run of scripts/format) is not checked again:
      # formatted, the earlier text reads the same as the file does now.
      kept=()
      for f in "${changed[@]}"; do
        if git cat-file -e "$base:$f" 2>/dev/null &&
           cmp -s <(git show "$base:$f" | clang-format --assume-filename="$f") <(clang-format "$f"); then
          continue
        fi
        kept+=("$f")
      done
      changed=("${kept[@]}")
    else
      mapfile -t changed < <(scripts/lint-files cxx)
    fi
  fi
  # Only translation units of this build (a header is checked through the files that include it).
  files=()
  for f in "${changed[@]}"; do
    case "$f" in *.cpp|*.cc) grep -qF "\"file\": \"$top/$f\"" "$db" && files+=("$f") ;; esac
  done
  cores=$(nproc)
  jobs="${FC_TIDY_JOBS:-$(( cores / 2 > 0 ? cores / 2 : 1 ))}"
  echo "05-lint: clang-tidy on ${#files[@]} files, $jobs at a time"
  if [ "${#files[@]}" -gt 0 ]; then
    printf '%s\n' "${files[@]}" | xargs -r -P "$jobs" -n 4 clang-tidy -p "$top/build" --quiet --warnings-as-errors='*' \
      >"$out" 2>/dev/null
    rc=$?
    grep -E -A3 ': (warning|error): ' "$out"
    [ "$rc" -eq 0 ] || fail "clang-tidy"
  fi
fi

[ "${#failures[@]}" -eq 0 ] && echo "05-lint: passed"
[ "${#failures[@]}" -eq 0 ]
