#!/usr/bin/env bash
# Installs every Debian package Kavrel needs, then configures and builds it.
#   scripts/setup.sh            install packages, configure, build
#   scripts/setup.sh --deps     install packages only
#   scripts/setup.sh --fuzz     also install clang and libFuzzer (for fuzz/; .ci/run builds the targets)
#   scripts/setup.sh --windows  also install the mingw-w64 cross compiler, Wine and NSIS, and enable
#                               Debian's source packages (scripts/windows/build-deps.sh builds from them)
# Idempotent and non-interactive; silent about packages when nothing is missing.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${KAVREL_BUILD_DIR:-$here/build}"

packages=(
  # toolchain (ccache: llama.cpp, built with the project, is compiled once per machine)
  build-essential cmake ninja-build pkg-config git ccache
  # tests and benchmarks (strace and unshare: the proof that an offline service connects nowhere)
  libgtest-dev libgmock-dev libbenchmark-dev strace util-linux
  # storage, JSON, logging
  libsqlite3-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  # stack traces for --verbose
  libboost-stacktrace-dev
  # documents, OCR, images, archives, XML
  libmupdf-dev mupdf-tools libtesseract-dev libleptonica-dev tesseract-ocr-eng tesseract-ocr-osd
  libvips-dev libzip-dev libexpat1-dev
  # Qt's TIFF and WebP readers (bench/extract/picture_decoder_bench compares decoders)
  qt6-image-formats-plugins
  # confinement of the extraction worker
  libseccomp-dev
  # network, digests
  libcurl4-openssl-dev libssl-dev
  # GUI, tray, hotkey, GPU probe headers
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev libgl-dev libxtst-dev libx11-dev libvulkan-dev
  # llama.cpp's Vulkan backend (KAVREL_WITH_VULKAN, scripts/test_vulkan.sh): shader compiler and
  # SPIR-V headers; Mesa's software Vulkan device (lavapipe) for the tests; vulkaninfo
  glslc spirv-headers mesa-vulkan-drivers vulkan-tools
  # desktop test hosts: X server, tray host, key presses, session bus, emoji font
  xvfb xauth trayer xdotool dbus dbus-x11 fonts-noto-color-emoji x11-utils
  # install tree and Debian package: manual pages, desktop entry and unit checks, packaging
  scdoc desktop-file-utils systemd man-db dpkg-dev file lintian
  # dev tool only: screenshots of the window under Xvfb (import -window root)
  imagemagick
)

want_fuzz=0
want_windows=0
deps_only=0
for arg in "$@"; do
  case "$arg" in
    --fuzz) want_fuzz=1 ;;
    --windows) want_windows=1 ;;
    --deps) deps_only=1 ;;
  esac
done
if ((want_fuzz)); then
  packages+=(clang libclang-rt-14-dev)
fi
if ((want_windows)); then
  # The posix thread model: the win32 one has no std::thread or std::mutex. zlib is the one
  # library Debian ships built for mingw; dpkg-dev unpacks the source packages; wine runs the
  # tests (wine64 is its 64-bit loader); nsis makes the installer; nasm assembles libjpeg-turbo's
  # SIMD decoders in the heavy set (build-heavy-deps.sh).
  packages+=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
             mingw-w64-x86-64-dev libz-mingw-w64-dev wine wine64 nsis dpkg-dev tcl xz-utils nasm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
need_update=0
# apt-get source needs the source index: add a deb-src entry for the same archive when none exists.
if ((want_windows)) && ! grep -rqsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  echo "Enabling Debian source packages (/etc/apt/sources.list.d/kavrel-deb-src.sources)"
  printf '%s\n' 'Types: deb-src' 'URIs: http://deb.debian.org/debian' 'Suites: bookworm bookworm-updates' \
    'Components: main' 'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' |
    "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/kavrel-deb-src.sources >/dev/null
  need_update=1
fi

if ((${#missing[@]})) || ((need_update)); then
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
fi
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

((deps_only)) && exit 0

# llama.cpp comes from KAVREL_LLAMA_SOURCE (a directory or an archive) when set, else from its
# public repository; extra CMake options (-DKAVREL_PORTABLE_CPU=ON, ...) go in KAVREL_CMAKE_ARGS.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# shellcheck disable=SC2086
cmake -S "$here" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" \
  "${launcher[@]}" ${KAVREL_CMAKE_ARGS:-} >/dev/null
cmake --build "$build_dir"
