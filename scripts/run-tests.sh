#!/usr/bin/env bash
# Builds the test preset, runs every native test (ctest) and the front-end tests (Vitest, when ui/
# has any), and closes with one line "N passed, N failed" over both.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

cmake --preset test >/dev/null || { echo "0 passed, 1 failed"; exit 1; }
if ! cmake --build --preset test -j"$jobs"; then
  echo "build failed"
  echo "0 passed, 1 failed"
  exit 1
fi

passed=0
failed=0
skipped=0
status=0

# The tests make their homes and caches in a private folder (KOVRA_TEST_PRIVATE_ROOT), which must be
# one the program accepts a cache below: it refuses one below a folder that another user owns or that
# others may write, sticky or not (a checkout below /tmp, say). The build tree's own is used where it
# passes; else a fresh folder of this user's (0700: mktemp) in the user's own cache, else in the
# runtime folder, removed after the run. The test that decides is the program's own check
# (TestPrivateRoot in platform/folders), so the choice cannot drift from what the program accepts;
# when no folder passes it says why and nothing runs.
private_root_passes() {
  KOVRA_TEST_PRIVATE_ROOT="$1" build/test/platform/kovra_platform_tests --gtest_filter='TestPrivateRoot.*' \
    --gtest_brief=1
}
made_root=""
if [ -n "${KOVRA_TEST_PRIVATE_ROOT:-}" ]; then
  private_root=$KOVRA_TEST_PRIVATE_ROOT
else
  private_root=$PWD/build/test/test-private
  mkdir -p "$private_root"
  if ! private_root_passes "$private_root" >/dev/null 2>&1; then
    for base in "${XDG_CACHE_HOME:-${HOME:+$HOME/.cache}}" "${XDG_RUNTIME_DIR:-}"; do
      case "$base" in /*) ;; *) continue ;; esac
      mkdir -p "$base" 2>/dev/null || continue
      candidate=$(mktemp -d "$base/kovra-test-private-XXXXXX" 2>/dev/null) || continue
      if private_root_passes "$candidate" >/dev/null 2>&1; then
        private_root=$candidate
        made_root=$candidate
        break
      fi
      rm -rf "$candidate"
    done
  fi
fi
if ! private_root_passes "$private_root"; then
  echo "the tests' private folder $private_root is not one the program accepts a cache below (see above)"
  echo "0 passed, 1 failed"
  exit 1
fi
export KOVRA_TEST_PRIVATE_ROOT=$private_root
# Tests leave folders they closed to this user; they are opened again so that all of it goes.
[ -z "$made_root" ] || trap 'chmod -R u+rwx "$made_root" 2>/dev/null; rm -rf "$made_root"' EXIT

ctest_log=$(mktemp)
# Each ctest test runs one gtest suite and leaves its report here; the cases are counted from them.
results=build/test/test-results
rm -rf "$results"
mkdir -p "$results"
# Two tests more than cores: many tests spend much of their time waiting on child processes, windows
# and timers, and the cores would idle beside them.
ctest --preset test -j"$((jobs + 2))" 2>&1 | tee "$ctest_log"
# "100% tests passed, 0 tests failed out of 52"
summary=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$ctest_log" | tail -1)
if [ -n "$summary" ]; then
  bad=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$summary")
  read -r cp cf cs < <(python3 scripts/count-test-results.py "$results" "$ctest_log")
  # A failure ctest saw must never be lost, even if its name could not be read from the log.
  [ "$cf" -gt 0 ] || cf=$bad
  passed=$((passed + cp))
  failed=$((failed + cf))
  skipped=$((skipped + cs))
  [ "$cf" -eq 0 ] || status=1
else
  echo "ctest did not report a summary"
  failed=$((failed + 1))
  status=1
fi
rm -f "$ctest_log"

if [ -f ui/package.json ] && grep -q '"test"' ui/package.json; then
  vitest_log=$(mktemp)
  (cd ui && npx --no-install vitest run --reporter=default) 2>&1 | tee "$vitest_log"
  vstatus=${PIPESTATUS[0]}
  # "      Tests  12 passed | 1 failed (13)" (the words vary with what happened)
  line=$(sed -E 's/\x1b\[[0-9;]*m//g' "$vitest_log" | grep -E '^\s*Tests\s' | tail -1)
  vp=$(grep -oE '[0-9]+ passed' <<<"$line" | grep -oE '[0-9]+' || echo 0)
  vf=$(grep -oE '[0-9]+ failed' <<<"$line" | grep -oE '[0-9]+' || echo 0)
  passed=$((passed + ${vp:-0}))
  failed=$((failed + ${vf:-0}))
  if [ "$vstatus" -ne 0 ]; then
    status=1
    [ "${vf:-0}" -gt 0 ] || failed=$((failed + 1))
  fi
  rm -f "$vitest_log"
fi

# Skipped tests are neither: they are reported on their own line, so that the last line keeps its
# fixed form.
[ "$skipped" -eq 0 ] || echo "$skipped skipped"
echo "$passed passed, $failed failed"
exit $status
