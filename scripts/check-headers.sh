#!/usr/bin/env bash
# Compiles every C++ header of the tree on its own (syntax only, no precompiled header of the build),
# so a header that uses something it does not include fails here rather than in some later change.
# The include paths and definitions come from the build's compile_commands.json (default:
# build/release).
#
# Parsing nlohmann's JSON header is most of the cost of a header that reaches it, so that one header
# is precompiled once and given first to every header whose own includes reach it anyway: including
# it earlier changes nothing for such a header. Every other header is compiled exactly as it stands.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/release}"
[ -f "$build/compile_commands.json" ] || { echo "check-headers: no $build/compile_commands.json" >&2; exit 2; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
python3 - "$build/compile_commands.json" >"$work/flags" <<'PY'
import json, shlex, sys
seen, out = set(), []
for entry in json.load(open(sys.argv[1])):
    words = shlex.split(entry["command"]) if "command" in entry else entry["arguments"]
    i = 0
    while i < len(words):
        w = words[i]
        if w in ("-I", "-isystem", "-D"):
            flag = w + " " + words[i + 1]; i += 1
        elif w.startswith(("-I", "-D", "-isystem")):
            flag = w
        else:
            flag = None
        if flag and flag not in seen:
            seen.add(flag); out.append(flag)
        i += 1
print(" ".join(out))
PY
# The headers whose includes (ours, followed through the tree) reach nlohmann's JSON header.
git ls-files '*.hpp' ':!:ui/**' ':!:treesitter/**' >"$work/headers"
python3 - "$work/headers" >"$work/reaches-json" <<'PY'
import re, sys
headers = [line.strip() for line in open(sys.argv[1]) if line.strip()]
known = set(headers)
include = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
direct = {}
for h in headers:
    text = open(h, encoding="utf-8", errors="replace").read()
    direct[h] = [(kind, name) for kind, name in include.findall(text)]
memo = {}
def reaches(h, stack=()):
    if h in memo: return memo[h]
    if h in stack: return False
    found = False
    for kind, name in direct.get(h, []):
        if kind == "<" and name == "nlohmann/json.hpp":
            found = True
        elif kind == '"' and name in known and reaches(name, stack + (h,)):
            found = True
        if found: break
    memo[h] = found
    return found
for h in headers:
    if reaches(h): print(h)
PY
export CHECK_FLAGS="$(cat "$work/flags")"
export CXX="${CXX:-c++}"
export CHECK_OPTIONS="-std=c++2b -Wall -Wextra -Werror -Wno-missing-field-initializers"
printf '#include <nlohmann/json.hpp>\n' >"$work/json.hpp"
# shellcheck disable=SC2086
$CXX $CHECK_OPTIONS $CHECK_FLAGS -x c++-header "$work/json.hpp" -o "$work/json.hpp.gch"
export JSON_FIRST="-include $work/json.hpp -Winvalid-pch"
# One header a compiler run, in parallel; every failure is printed, then the script fails.
check() {
  local header=$1 first=""
  if grep -qxF "$header" "$work/reaches-json"; then first=$JSON_FIRST; fi
  # shellcheck disable=SC2086
  printf '#include "%s"\n' "$header" | $CXX $CHECK_OPTIONS -fsyntax-only $first $CHECK_FLAGS -x c++ - ||
    { echo "check-headers: $header does not compile on its own"; return 1; }
}
export -f check
export work
xargs -P "$(nproc)" -I{} bash -c 'check "$1"' _ {} <"$work/headers" &&
  echo "check-headers: every header compiles on its own ($(wc -l <"$work/reaches-json") of $(wc -l <"$work/headers") with the JSON header first)"
