#!/usr/bin/env bash
# Builds the libraries the Windows core links, for x86_64-w64-mingw32, into PREFIX:
#   scripts/windows/build-deps.sh [PREFIX [PACKAGE...]]
# PREFIX defaults to the machine's shared one (scripts/windows/deps-prefix.sh).
# PACKAGE is any of: headers sqlite expat libzip curl llama (default: all).
# Sources are Debian's source packages (apt-get source; scripts/setup.sh --windows
# enables them) and llama.cpp's pinned archive ($KAVREL_LLAMA_SOURCE). Everything is
# static. A package already built (PREFIX/.stamps/<package>-<version>) is skipped,
# so a second run costs nothing; compilers go through ccache when it is there.
# Times and sizes of each package are appended to PREFIX/build-times.txt.
# JOBS (default 2) and NICE (default 10) keep the machine usable for others.
# KAVREL_DEPS_MISSING=1: build nothing, print the packages not built yet, one a line.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
case "${1:-}" in -h|--help) sed -n '2,12p' "$0"; exit 0 ;; esac
. "$here/scripts/windows/deps-prefix.sh"
prefix="${1:-$kavrel_windows_deps}"
prefix="$(mkdir -p "$prefix" && cd "$prefix" && pwd)"
[ $# -eq 0 ] || shift
packages=("$@")
((${#packages[@]})) || packages=(headers sqlite expat libzip curl llama)
jobs="${JOBS:-2}"
niceness="${NICE:-10}"
triple=x86_64-w64-mingw32
toolchain="$here/cmake/toolchains/$triple.cmake"
work="${KAVREL_WINDOWS_WORK:-$prefix/.work}"
stamps="$prefix/.stamps"
mkdir -p "$work" "$stamps" "$prefix/include" "$prefix/lib/pkgconfig"

# shellcheck source=source-packages.sh
. "$here/scripts/windows/source-packages.sh"

cmake_cross() {
  local src="$1" build="$2"
  shift 2
  run cmake -S "$src" -B "$build" -G Ninja --toolchain "$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" -DBUILD_SHARED_LIBS=OFF "${launcher[@]}" "$@" >/dev/null
  [ -z "${after_configure:-}" ] || "$after_configure" "$build"
  run cmake --build "$build" -j "$jobs" >/dev/null
  run cmake --install "$build" >/dev/null
}

# nlohmann/json, spdlog and fmt as Debian installs them for Linux: header-only uses
# (FMT_HEADER_ONLY, SPDLOG_HEADER_ONLY with the external fmt) need nothing compiled.
step_headers() {
  local dir
  for dir in nlohmann spdlog fmt; do
    rm -rf "${prefix:?}/include/$dir"
    cp -a "/usr/include/$dir" "$prefix/include/"
  done
}

# The amalgamation is generated on this machine (native tools, tclsh) from the full
# source tree, then compiled once for Windows with FTS5 and the JSON functions.
step_sqlite() {
  local src build
  src="$(debian_source sqlite3)"
  build="$work/sqlite-native"
  mkdir -p "$build"
  if [ ! -f "$build/sqlite3.c" ]; then
    (cd "$build" && run "$src/configure" --disable-tcl >/dev/null && run make -j "$jobs" sqlite3.c >/dev/null)
  fi
  local flags=(-O2 -DSQLITE_ENABLE_FTS5 -DSQLITE_ENABLE_JSON1 -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION
               -DSQLITE_DEFAULT_FOREIGN_KEYS=0 -DSQLITE_ENABLE_COLUMN_METADATA -DSQLITE_DQS=0)
  run ${cc_wrap}$triple-gcc-posix "${flags[@]}" -c "$build/sqlite3.c" -o "$build/sqlite3-win.o"
  rm -f "$prefix/lib/libsqlite3.a"
  $triple-gcc-ar-posix rcs "$prefix/lib/libsqlite3.a" "$build/sqlite3-win.o"
  cp "$build/sqlite3.h" "$build/sqlite3ext.h" "$prefix/include/" 2>/dev/null || cp "$build/sqlite3.h" "$prefix/include/"
  cat >"$prefix/lib/pkgconfig/sqlite3.pc" <<PC
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include
Name: SQLite
Description: SQL database engine (FTS5, JSON), static, for Windows
Version: $(sed -n 's/^#define SQLITE_VERSION *"\(.*\)"/\1/p' "$build/sqlite3.h")
Libs: -L\${libdir} -lsqlite3
Cflags: -I\${includedir}
PC
}

step_expat() {
  local src
  src="$(debian_source expat)"
  [ -f "$src/CMakeLists.txt" ] || src="$src/expat"
  after_configure=expat_dtd_is_one cmake_cross "$src" "$work/expat-build" -DEXPAT_BUILD_TOOLS=OFF \
    -DEXPAT_BUILD_EXAMPLES=OFF -DEXPAT_BUILD_TESTS=OFF -DEXPAT_BUILD_DOCS=OFF -DEXPAT_SHARED_LIBS=OFF
}

# Debian's security patches test `#if XML_DTD == 1`, as its autotools build defines it;
# CMake's configuration header defines it empty.
expat_dtd_is_one() { sed -i 's/^#define XML_DTD *$/#define XML_DTD 1/' "$1/expat_config.h"; }

# Over Debian's mingw zlib (libz-mingw-w64-dev); Windows' own CNG for the archive
# encryption libzip may ask for.
step_libzip() {
  local src
  src="$(debian_source libzip)"
  cmake_cross "$src" "$work/libzip-build" -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_OSSFUZZ=OFF \
    -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
    -DENABLE_OPENSSL=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_COMMONCRYPTO=OFF \
    -DENABLE_WINDOWS_CRYPTO=ON
}

# HTTP(S) only, TLS through Windows' Schannel: no OpenSSL to carry.
step_curl() {
  local src
  src="$(debian_source curl)"
  cmake_cross "$src" "$work/curl-build" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DBUILD_LIBCURL_DOCS=OFF -DHTTP_ONLY=ON -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DCURL_BROTLI=OFF \
    -DCURL_ZSTD=OFF -DCURL_ZLIB=ON -DCURL_DISABLE_LDAP=ON -DENABLE_UNIX_SOCKETS=OFF
}

# CPU only, AVX2 for any x86-64 machine with it; no OpenMP (it would need libgomp's DLL
# beside the programs). llama, ggml and mtmd (the tagger's pictures), as the Linux build links.
step_llama() {
  local archive="${KAVREL_LLAMA_SOURCE:-}" src="$work/llama-src"
  [ -f "$archive" ] || { echo "KAVREL_LLAMA_SOURCE must name the pinned llama.cpp archive" >&2; exit 1; }
  if [ ! -d "$src" ]; then
    mkdir -p "$src"
    tar -xf "$archive" -C "$src" --strip-components=1
  fi
  cmake_cross "$src" "$work/llama-build" -DGGML_OPENMP=OFF -DGGML_NATIVE=OFF -DGGML_AVX=ON -DGGML_AVX2=ON \
    -DGGML_FMA=ON -DGGML_F16C=ON -DLLAMA_CURL=OFF -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF \
    -DLLAMA_BUILD_SERVER=OFF -DLLAMA_BUILD_TOOLS=OFF -DLLAMA_BUILD_COMMON=OFF -DGGML_BUILD_TESTS=OFF \
    -DGGML_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_MTMD=ON -DMTMD_VIDEO=OFF -DLLAMA_SUBPROCESS=OFF \
    -DLLAMA_OPENSSL=OFF -DLLAMA_BUILD_APP=OFF -DLLAMA_BUILD_UI=OFF -DGGML_CCACHE=OFF \
    -DLLAMA_BUILD_NUMBER=0 -DLLAMA_BUILD_COMMIT=34af94cd \
    "-DCMAKE_C_FLAGS=-include $here/scripts/windows/mingw_compat.h" \
    "-DCMAKE_CXX_FLAGS=-include $here/scripts/windows/mingw_compat.h"
}

for package in "${packages[@]}"; do
  case "$package" in
    headers) build_once headers step_headers "$(dpkg-query -W -f='${Version}' nlohmann-json3-dev)-$(dpkg-query -W -f='${Version}' libspdlog-dev)-$(dpkg-query -W -f='${Version}' libfmt-dev)" ;;
    sqlite) build_once sqlite step_sqlite "$(source_version sqlite3)" ;;
    expat) build_once expat step_expat "$(source_version expat)" ;;
    libzip) build_once libzip step_libzip "$(source_version libzip)" ;;
    curl) build_once curl step_curl "$(source_version curl)" ;;
    llama) build_once llama step_llama "$(basename "${KAVREL_LLAMA_SOURCE:-none}")" ;;
    *) echo "Unknown package $package" >&2; exit 2 ;;
  esac
done
