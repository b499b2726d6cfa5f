#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds Kelvadon and starts its console.
# Options after the command are the program's own, e.g.: ./run.sh --port 2121
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVADON_TESTS=OFF
cmake --build build/release
exec build/release/kelvadon "$@"
