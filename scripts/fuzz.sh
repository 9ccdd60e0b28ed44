#!/usr/bin/env bash
# Runs every fuzz target of build/fuzz for the given number of seconds each (default 60), starting
# from its committed seed corpus in fuzz/corpus/<name>/, as many at once as there are cores (each
# target is one process on one core). New inputs go to a scratch folder, so the committed corpus never
# changes; a crash leaves its input in build/fuzz/findings/ and fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
findings="build/fuzz/findings"
mkdir -p "$findings"

fuzz_one() {
  local program=$1 seconds=$2 findings=$3 name seeds scratch
  name="$(basename "$program")"
  seeds="fuzz/corpus/${name#fuzz_}"
  scratch="$(mktemp -d)"
  echo "fuzz: $name for ${seconds}s"
  if ! "$program" "$scratch" "$seeds" -max_total_time="$seconds" -max_len=65536 -timeout=10 \
      -artifact_prefix="$findings/$name-" -print_final_stats=0 >"$scratch.log" 2>&1; then
    tail -n 40 "$scratch.log"
    rm -rf "$scratch" "$scratch.log"
    echo "fuzz: $name failed; the input is in $findings/" >&2
    return 1
  fi
  rm -rf "$scratch" "$scratch.log"
}
export -f fuzz_one

programs=()
for program in build/fuzz/fuzz/fuzz_*; do
  [ -x "$program" ] && programs+=("$program")
done
[ "${#programs[@]}" -gt 0 ] || exit 0
# xargs runs every target even after one fails, and exits non-zero if any did.
printf '%s\n' "${programs[@]}" | xargs -P "$(nproc)" -I{} bash -c 'fuzz_one "$1" "$2" "$3"' _ {} "$seconds" "$findings"
