#!/usr/bin/env bash
# Builds every libFuzzer target with clang into build-fuzz/ (or
# $KAVREL_FUZZ_BUILD_DIR), installing clang first when it is missing.
# Running them is described in DEVELOPERS.md.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${KAVREL_FUZZ_BUILD_DIR:-$here/build-fuzz}"
"$here/scripts/setup.sh" --deps --fuzz
CC=clang CXX=clang++ cmake -S "$here" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKAVREL_BUILD_FUZZERS=ON -DKAVREL_BUILD_TESTS=OFF -DKAVREL_BUILD_BENCH=OFF -DKAVREL_WITH_LLAMA=OFF >/dev/null
cmake --build "$build_dir" --target fuzzers
