#!/usr/bin/env bash
# Compiles every C++ header of the tree on its own (syntax only, no precompiled header), so a header
# that uses something it does not include fails here rather than in some later change. The include
# paths and definitions come from the build's compile_commands.json (default: build/release).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/release}"
[ -f "$build/compile_commands.json" ] || { echo "check-headers: no $build/compile_commands.json" >&2; exit 2; }
flags_file="$(mktemp)"
trap 'rm -f "$flags_file"' EXIT
python3 - "$build/compile_commands.json" >"$flags_file" <<'PY'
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
export CHECK_FLAGS="$(cat "$flags_file")"
export CXX="${CXX:-c++}"
# One header a compiler run, in parallel; every failure is printed, then the script fails.
git ls-files '*.hpp' ':!:ui/**' ':!:treesitter/**' |
  xargs -P "$(nproc)" -I{} sh -c 'printf "#include \"%s\"\n" "$1" | $CXX -std=c++2b -fsyntax-only -Wall -Wextra -Werror -Wno-missing-field-initializers $CHECK_FLAGS -x c++ - || { echo "check-headers: $1 does not compile on its own"; exit 1; }' _ {} \
  && echo "check-headers: every header compiles on its own"
