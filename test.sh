#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds Kelvadon with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test with CTest. Beside them, in a clang
# build of its own (build/fuzz), each libFuzzer target runs for a bounded time. The
# release build (build/release) makes the Debian package.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELVADON_SANITIZE=ON
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DKELVADON_TESTS=OFF -DKELVADON_FUZZ=ON
# The release program and its Debian package (build/release/kelvadon_VERSION_ARCH.deb),
# which the test "package" checks.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVADON_TESTS=OFF
cmake --build build/asan
cmake --build build/release --target kelvadon
(cd build/release && cpack -G DEB)
cmake --build build/fuzz --target fuzzers

(cd build/fuzz && ctest --output-on-failure -j 5 >ctest.log 2>&1) &
fuzzers=$!
suite=0
(cd build/asan && ctest --output-on-failure -j "$(nproc)") || suite=$?
fuzzing=0
wait "$fuzzers" || fuzzing=$?
cat build/fuzz/ctest.log
[ "$suite" -eq 0 ] && [ "$fuzzing" -eq 0 ]
