#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds Kelvadon with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test with CTest.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELVADON_SANITIZE=ON
cmake --build build/asan
cd build/asan
ctest --output-on-failure -j "$(nproc)"
