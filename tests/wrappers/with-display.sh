#!/usr/bin/env bash
# Runs a command on a private virtual display (1360x900, 24-bit) with its own D-Bus session.
set -euo pipefail
exec xvfb-run -a -s "-screen 0 1360x900x24" dbus-run-session -- "$@"
