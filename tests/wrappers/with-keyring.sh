#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked, throwaway Secret Service keyring,
# so credential tests use a real keyring and never the developer's own.
set -euo pipefail
if [ -z "${KOVRA_KEYRING_INNER:-}" ]; then
  # rustup's cargo looks for its toolchains under HOME unless told where they are: the developer's
  # stay reachable once HOME is the throw-away one.
  if [ -z "${RUSTUP_HOME:-}" ] && [ -d "$HOME/.rustup" ]; then export RUSTUP_HOME="$HOME/.rustup"; fi
  if [ -z "${CARGO_HOME:-}" ] && [ -d "$HOME/.cargo" ]; then export CARGO_HOME="$HOME/.cargo"; fi
  # The cache holds the health check's build copies (and, without a runtime folder, capture
  # profiles), which the program refuses to make below a folder other users may write, sticky or not,
  # such as /tmp: the throw-away home and cache go in the test run's private folder
  # (KOVRA_TEST_PRIVATE_ROOT, which ctest sets: below the build tree, or elsewhere when that lies
  # below such a folder), else in the user's own cache folder.
  private="${KOVRA_TEST_PRIVATE_ROOT:-${XDG_CACHE_HOME:-$HOME/.cache}}"
  mkdir -p "$private"
  home=$(mktemp -d "$private/kovra-home-XXXXXX")
  cache=$(mktemp -d "$private/kovra-test-XXXXXX")
  # The keyring's sockets live in the runtime folder: a short path in the temporary folder keeps them
  # within the length a socket's name may have.
  run=$(mktemp -d)
  trap 'rm -rf "$home" "$cache" "$run"' EXIT
  KOVRA_KEYRING_INNER=1 HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
    XDG_CACHE_HOME="$cache" XDG_RUNTIME_DIR="$run" dbus-run-session -- "$0" "$@"
  exit $?
fi
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
eval "$(echo -n kovra-test | gnome-keyring-daemon --unlock --components=secrets)" >/dev/null
export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK 2>/dev/null || true
"$@"
