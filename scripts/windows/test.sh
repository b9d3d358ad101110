#!/usr/bin/env bash
# The Windows build, cross-compiled with mingw-w64 and tested under Wine:
#   scripts/windows/test.sh
# packages (scripts/setup.sh --windows), configure into build-windows/ (KAVREL_WINDOWS_BUILD_DIR),
# build, then every test through Wine. What the Windows build holds so far: cmake/WindowsCore.cmake.
# The dependency prefix (scripts/windows/build-deps.sh) is KAVREL_WINDOWS_DEPS, default
# in the machine's cache (scripts/windows/deps-prefix.sh); what it lacks is built first.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build_dir="${KAVREL_WINDOWS_BUILD_DIR:-$here/build-windows}"
. "$here/scripts/windows/deps-prefix.sh"
deps="$kavrel_windows_deps"
"$here/scripts/setup.sh" --windows --deps
# Every library of the Windows core, built once per machine.
"$here/scripts/windows/build-deps.sh" "$deps"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$here" -B "$build_dir" -G Ninja --toolchain "$here/cmake/toolchains/x86_64-w64-mingw32.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$deps" "${launcher[@]}" >/dev/null
cmake --build "$build_dir" -j "${JOBS:-2}"
ctest --test-dir "$build_dir" --output-on-failure --timeout 600 -j "${JOBS:-2}"
