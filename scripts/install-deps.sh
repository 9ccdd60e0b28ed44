#!/usr/bin/env bash
# Installs what the build and the tests need: Debian packages, then the npm packages pinned by the
# committed lockfiles. Safe to run again: it installs only what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libgtest-dev libgmock-dev libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libsecret-1-dev gnome-keyring dbus dbus-x11 libsecret-tools
  xvfb xauth imagemagick libxtst-dev bindfs
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
  libbrotli-dev brotli libmagic-dev libre2-dev libtomlplusplus-dev libicu-dev
  fonts-thai-tlwg fonts-noto-color-emoji
  nodejs npm python3 python3-venv default-jdk-headless cargo
  clang-16 libclang-rt-16-dev
  chromium
  nginx-light
)

missing=()
for p in "${PACKAGES[@]}"; do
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
# node and npm may come from outside Debian's packages on a developer machine; keep those. Any
# installed JDK will do for the Java project tests.
drop_when_present "node npm" nodejs npm
drop_when_present "javac java" default-jdk-headless
# A Rust toolchain from rustup (~/.cargo/bin) serves the Cargo project tests as well as Debian's.
drop_when_present "cargo rustc" cargo
if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm packages from the committed lockfiles, without install scripts. A stamp next to each
# node_modules records which lockfile it was installed from.
for dir in treesitter ui; do
  [ -f "$dir/package-lock.json" ] || continue
  stamp="$dir/node_modules/.kovra-lock-sha256"
  want=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    echo "install-deps: npm ci in $dir"
    (cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
    echo "$want" > "$stamp"
  fi
done
