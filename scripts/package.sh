#!/usr/bin/env bash
# Builds the Debian package for distribution and checks it with lintian.
#   scripts/package.sh     -> build-deb/kavrel_<version>_<arch>.deb
# A configuration of its own in build-deb/ (KAVREL_PACKAGE_BUILD_DIR): Release,
# installed under /usr, llama.cpp compiled for any x86-64 CPU with AVX2 rather
# than for this machine and with its Vulkan backend (GPU offload; the loader is
# opened at run time, so machines without one run on the CPU), no tests or
# benchmarks. The test suite checks the
# package's shape from the ordinary build instead (tests/install), so CI never
# compiles a second time.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${KAVREL_PACKAGE_BUILD_DIR:-$here/build-deb}"

"$here/scripts/setup.sh" --deps

# Debian's hardening flags (fortified functions, stack protector, full RELRO,
# immediate binding); CMake reads no CPPFLAGS, so they join the compile flags.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags="$(dpkg-buildflags --get CPPFLAGS)"
# No -g: the package's binaries are stripped anyway.
cflags="$(dpkg-buildflags --get CFLAGS | sed 's/^-g //') $cppflags"
cxxflags="$(dpkg-buildflags --get CXXFLAGS | sed 's/^-g //') $cppflags"
ldflags="$(dpkg-buildflags --get LDFLAGS)"

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$here" -B "$build_dir" -G Ninja "${launcher[@]}" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cxxflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  -DCMAKE_INSTALL_PREFIX=/usr \
  -DKAVREL_PORTABLE_CPU=ON \
  -DKAVREL_WITH_VULKAN=ON \
  -DKAVREL_BUILD_TESTS=OFF \
  -DKAVREL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build_dir"

rm -f "$build_dir"/kavrel_*.deb
(cd "$build_dir" && cpack >/dev/null)
deb="$(ls "$build_dir"/kavrel_*.deb)"

echo "$deb ($(du -k "$deb" | cut -f1) KiB, installed $(dpkg-deb -f "$deb" Installed-Size) KiB)"
dpkg-deb -f "$deb" Depends
echo "lintian:"
lintian --fail-on error --display-info "$deb" || { echo "lintian found errors" >&2; exit 1; }
