#!/usr/bin/env bash
# Installs what one make target needs (its name as the argument: run, demo, release, bench, test or
# fuzz) or, with no argument, what all of them need: Debian packages, then the npm packages pinned by
# the committed lockfiles. Safe to run again: it installs only what is missing. A user who cannot
# install packages (not root, and no sudo that works) is told which packages are missing and the
# command that installs them, and nothing is built.
set -euo pipefail
cd "$(dirname "$0")/.."

target=${1:-}
case "$target" in
  "" | run | demo | release | bench | test | fuzz) ;;
  *)
    echo "install-deps: unknown target '$target' (run, demo, release, bench, test, fuzz, or none for all)" >&2
    exit 2
    ;;
esac

# What the parts of the work need.
# The compiler and the libraries the application links (cmake/KovraDeps.cmake).
BUILD=(build-essential cmake ninja-build pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev libxtst-dev
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
  libbrotli-dev libmagic-dev libre2-dev libtomlplusplus-dev libicu-dev libacl1-dev libzip-dev)
# Node builds the front end (ui/) and brings the grammars' sources (treesitter/) from the npm registry.
FRONT_END=(nodejs npm ca-certificates)
# The window's Thai text and emoji.
WINDOW=(fonts-thai-tlwg fonts-noto-color-emoji)
BENCHMARKS=(libbenchmark-dev)
# A private virtual display and a throw-away Secret Service keyring (tests/wrappers).
PRIVATE_DESKTOP=(xvfb xauth dbus dbus-x11 gnome-keyring libsecret-tools)
FUZZING=(clang-16 libclang-rt-16-dev)
# The tests' own tools and the toolchains of the projects they build, run and capture.
TESTS=(git ca-certificates libgtest-dev libgmock-dev imagemagick bindfs brotli
  python3 python3-venv default-jdk-headless cargo chromium nginx-light)

case "$target" in
  run) PACKAGES=("${BUILD[@]}" "${FRONT_END[@]}" "${WINDOW[@]}") ;;
  demo) PACKAGES=("${BUILD[@]}" "${FRONT_END[@]}") ;;
  release) PACKAGES=("${BUILD[@]}" "${FRONT_END[@]}" "${BENCHMARKS[@]}") ;;
  bench) PACKAGES=("${BUILD[@]}" "${FRONT_END[@]}" "${WINDOW[@]}" "${BENCHMARKS[@]}" "${PRIVATE_DESKTOP[@]}") ;;
  fuzz) PACKAGES=("${BUILD[@]}" "${FUZZING[@]}") ;;
  *) PACKAGES=("${BUILD[@]}" "${FRONT_END[@]}" "${WINDOW[@]}" "${BENCHMARKS[@]}" "${PRIVATE_DESKTOP[@]}"
    "${FUZZING[@]}" "${TESTS[@]}") ;;
esac

missing=()
for p in "${PACKAGES[@]}"; do
  case " ${missing[*]} " in *" $p "*) continue ;; esac
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Drops packages from the list when the programs they stand for are already on PATH.
drop_when_present() {
  local programs=$1
  shift
  for program in $programs; do command -v "$program" >/dev/null || return 0; done
  local filtered=()
  for p in "${missing[@]}"; do
    case " $* " in *" $p "*) ;; *) filtered+=("$p") ;; esac
  done
  missing=("${filtered[@]}")
}
if [ "${#missing[@]}" -gt 0 ]; then
  # node and npm may come from outside Debian's packages on a developer machine; keep those. Any
  # installed JDK will do for the Java project tests.
  drop_when_present "node npm" nodejs npm
  drop_when_present "javac java" default-jdk-headless
  # A Rust toolchain from rustup (~/.cargo/bin) serves the Cargo project tests as well as Debian's.
  drop_when_present "cargo rustc" cargo
fi

# Says what is missing and how to install it, for a user who cannot install it here; ends the run.
cannot_install() {
  local why=$1 wanted=${target:-deps}
  {
    echo "install-deps: \`make $wanted\` needs packages that are not installed: ${missing[*]}"
    echo "install-deps: $why, so nothing was installed and nothing was built."
    if command -v apt-get >/dev/null; then
      echo "install-deps: install them as root (or ask the machine's administrator to), then run \`make $wanted\` again:"
      echo "    apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
    else
      echo "install-deps: these are Debian's package names; install the same with this system's package manager, then run \`make $wanted\` again."
    fi
  } >&2
  exit 1
}

if [ "${#missing[@]}" -gt 0 ]; then
  if ! command -v apt-get >/dev/null; then
    cannot_install "this system has no apt-get"
  elif [ "$(id -u)" -eq 0 ]; then
    echo "install-deps: installing ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  elif command -v sudo >/dev/null; then
    echo "install-deps: installing ${missing[*]} (with sudo)"
    if ! { sudo apt-get update -qq &&
      DEBIAN_FRONTEND=noninteractive sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"; }; then
      cannot_install "sudo could not install them"
    fi
  else
    cannot_install "this user is not root and the machine has no sudo"
  fi
fi

# npm packages from the committed lockfiles, without install scripts, for the targets that build the
# front end and the grammars, and for the tests the tools they run as a user installs them
# (tests/tools: the current pnpm). A stamp next to each node_modules records which lockfile it was
# installed from.
[ "$target" != fuzz ] || exit 0
npm_dirs=(treesitter ui)
case "$target" in "" | test) npm_dirs+=(tests/tools) ;; esac
for dir in "${npm_dirs[@]}"; do
  [ -f "$dir/package-lock.json" ] || continue
  stamp="$dir/node_modules/.kovra-lock-sha256"
  want=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    echo "install-deps: npm ci in $dir"
    (cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
    echo "$want" > "$stamp"
  fi
done
