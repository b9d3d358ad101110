#!/usr/bin/env bash
# Builds the heavy libraries for x86_64-w64-mingw32 (the window, PDF, OCR and pictures) into
# PREFIX, then packs PREFIX into one archive that later builds unpack instead of rebuilding:
#   scripts/windows/build-heavy-deps.sh PREFIX [PACKAGE...]
# PACKAGE is any of: jpeg png gif webp tiff leptonica tesseract openjpeg freetype harfbuzz
# jbig2dec gumbo mupdf qtbase qtsvg pack (default: all, in that order). This takes hours on
# two cores and is not run by CI; a package already built (PREFIX/.stamps/<package>-<version>)
# is skipped, so a second run, or a run over an unpacked archive, costs nothing.
# Sources are Debian's source packages (apt-get source; scripts/setup.sh --windows enables
# them); Qt's host tools are Debian's qt6-base-dev-tools, which must be the same version.
# Everything is static; compilers go through ccache when it is there. Times and sizes of
# each package are appended to PREFIX/build-times.txt; `pack` writes PREFIX/manifest.txt and
# PREFIX.tar.xz (ARCHIVE overrides the name). To use the archive elsewhere:
#   mkdir -p PREFIX && tar -xJf ARCHIVE -C PREFIX
# JOBS (default 2) and NICE (default 10) keep the machine usable for others;
# CONFIGURE_ONLY=1 configures the CMake packages and stops there (no stamp is written).
set -euo pipefail

[ $# -ge 1 ] || { sed -n '2,18p' "$0"; exit 2; }
prefix="$(mkdir -p "$1" && cd "$1" && pwd)"
shift
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
packages=("$@")
# Leptonica comes before OpenJPEG so that it never links it, whatever was built before:
# OCR reads pixels, never JPEG 2000 files; OpenJPEG is MuPDF's.
((${#packages[@]})) || packages=(jpeg png gif webp tiff leptonica tesseract openjpeg freetype harfbuzz jbig2dec
                                 gumbo mupdf qtbase qtsvg pack)
jobs="${JOBS:-2}"
niceness="${NICE:-10}"
configure_only="${CONFIGURE_ONLY:-0}"
triple=x86_64-w64-mingw32
work="${KAVREL_WINDOWS_WORK:-$prefix/.work}"
stamps="$prefix/.stamps"
mkdir -p "$work" "$stamps" "$prefix/include" "$prefix/lib/pkgconfig"

# The project's toolchain searches the mingw sysroot only; libraries built here are found
# in PREFIX as well.
toolchain="$work/toolchain.cmake"
cat >"$toolchain" <<CMAKE
include("$here/cmake/toolchains/$triple.cmake")
list(APPEND CMAKE_FIND_ROOT_PATH "$prefix")
CMAKE
# pkg-config answers for Windows, never for the build machine.
export PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig:$prefix/share/pkgconfig:/usr/$triple/lib/pkgconfig"
export PKG_CONFIG_PATH=""

# shellcheck source=source-packages.sh
. "$here/scripts/windows/source-packages.sh"

cmake_cross() {
  local src="$1" build="$2"
  shift 2
  run cmake -S "$src" -B "$build" -G Ninja --toolchain "$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" -DBUILD_SHARED_LIBS=OFF "${launcher[@]}" "$@" \
    >"$build.configure.log" 2>&1 || { tail -30 "$build.configure.log" >&2; return 1; }
  if [ "$configure_only" = 1 ]; then
    configured_only=1
    return
  fi
  run cmake --build "$build" -j "$jobs" >"$build.build.log" 2>&1 || { tail -30 "$build.build.log" >&2; return 1; }
  run cmake --install "$build" >/dev/null
}

# Autotools packages: configured for the mingw host, static only.
autotools_cross() {
  local src="$1" build="$2"
  shift 2
  mkdir -p "$build"
  [ -x "$src/configure" ] || (cd "$src" && run autoreconf -fi >/dev/null 2>&1)
  (cd "$build" && CC="${cc_wrap}$triple-gcc-posix" CXX="${cc_wrap}$triple-g++-posix" \
    CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib" \
    run "$src/configure" --host=$triple --prefix="$prefix" --enable-static --disable-shared "$@" >configure.log 2>&1 &&
    run make -j "$jobs" >build.log 2>&1 && run make install >/dev/null) ||
    { tail -30 "$build"/*.log >&2; return 1; }
}

# --- picture libraries: Leptonica's, and so Tesseract's; MuPDF shares JPEG and OpenJPEG ---

# Without nasm the SIMD decoders are left out: correct, about half as fast.
step_jpeg() {
  local simd=OFF
  command -v nasm >/dev/null && simd=ON
  cmake_cross "$(debian_source libjpeg-turbo)" "$work/jpeg-build" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON \
    -DWITH_TURBOJPEG=OFF -DWITH_SIMD=$simd
}

step_png() {
  cmake_cross "$(debian_source libpng1.6)" "$work/png-build" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF \
    -DPNG_EXECUTABLES=OFF
}

# giflib has only a Makefile for Unix; its library is eight C files.
step_gif() {
  local src build object objects=()
  src="$(debian_source giflib)"
  build="$work/gif-build"
  mkdir -p "$build"
  for object in dgif_lib egif_lib gifalloc gif_err gif_font gif_hash openbsd-reallocarray quantize; do
    run ${cc_wrap}$triple-gcc-posix -O2 -c "$src/$object.c" -o "$build/$object.o"
    objects+=("$build/$object.o")
  done
  rm -f "$prefix/lib/libgif.a"
  $triple-gcc-ar-posix rcs "$prefix/lib/libgif.a" "${objects[@]}"
  cp "$src/gif_lib.h" "$prefix/include/"
}

step_webp() {
  cmake_cross "$(debian_source libwebp)" "$work/webp-build" -DWEBP_BUILD_ANIM_UTILS=OFF -DWEBP_BUILD_CWEBP=OFF \
    -DWEBP_BUILD_DWEBP=OFF -DWEBP_BUILD_GIF2WEBP=OFF -DWEBP_BUILD_IMG2WEBP=OFF -DWEBP_BUILD_VWEBP=OFF \
    -DWEBP_BUILD_WEBPINFO=OFF -DWEBP_BUILD_WEBPMUX=OFF -DWEBP_BUILD_EXTRAS=OFF -DWEBP_BUILD_LIBWEBPMUX=ON
}

# Scans come as TIFF with JPEG, deflate, LZW or fax compression; the rarer codecs are left out.
step_tiff() {
  cmake_cross "$(debian_source tiff)" "$work/tiff-build" -Dtiff-tools=OFF -Dtiff-tests=OFF -Dtiff-contrib=OFF \
    -Dtiff-docs=OFF -Dcxx=OFF -Djpeg=ON -Dzlib=ON -Dlibdeflate=OFF -Djbig=OFF -Dlzma=OFF -Dzstd=OFF -Dlerc=OFF \
    -Dwebp=OFF
}

# JPEG 2000 for MuPDF (JPX images in PDFs) and Leptonica.
step_openjpeg() {
  cmake_cross "$(debian_source openjpeg2)" "$work/openjpeg-build" -DBUILD_CODEC=OFF -DBUILD_TESTING=OFF \
    -DBUILD_DOC=OFF -DBUILD_JPIP=OFF
}

# SW_BUILD is Tesseract's and Leptonica's default on Windows (a package manager of theirs);
# the libraries above are used instead.
step_leptonica() {
  cmake_cross "$(debian_source leptonlib)" "$work/leptonica-build" -DSW_BUILD=OFF -DBUILD_PROG=OFF
}

# No OpenMP (libgomp's DLL), no training tools, no network or archive input. The English and
# orientation models are Debian's (tesseract-ocr-eng, -osd): data, the same on every system.
step_tesseract() {
  cmake_cross "$(debian_source tesseract)" "$work/tesseract-build" -DSW_BUILD=OFF -DOPENMP_BUILD=OFF \
    -DBUILD_TRAINING_TOOLS=OFF -DBUILD_TESTS=OFF -DDISABLE_ARCHIVE=ON -DDISABLE_CURL=ON -DGRAPHICS_DISABLED=ON \
    -DENABLE_LTO=OFF -DINSTALL_CONFIGS=OFF -DLeptonica_DIR="$prefix/lib/cmake/leptonica"
  [ "$configure_only" = 1 ] && return
  mkdir -p "$prefix/share/tessdata"
  cp /usr/share/tesseract-ocr/5/tessdata/{eng,osd}.traineddata "$prefix/share/tessdata/"
}

# --- MuPDF and its own libraries -----------------------------------------------------

step_freetype() {
  cmake_cross "$(debian_source freetype)" "$work/freetype-build" -DFT_DISABLE_BZIP2=ON -DFT_DISABLE_BROTLI=ON \
    -DFT_DISABLE_HARFBUZZ=ON -DFT_DISABLE_PNG=ON -DFT_REQUIRE_ZLIB=ON
}

step_harfbuzz() {
  cmake_cross "$(debian_source harfbuzz)" "$work/harfbuzz-build" -DHB_HAVE_FREETYPE=ON -DHB_HAVE_GLIB=OFF \
    -DHB_HAVE_ICU=OFF -DHB_HAVE_GOBJECT=OFF -DHB_BUILD_SUBSET=OFF -DHB_BUILD_UTILS=OFF -DHB_BUILD_TESTS=OFF
}

step_jbig2dec() { autotools_cross "$(debian_source jbig2dec)" "$work/jbig2dec-build" --without-libpng; }

# HTML and EPUB input.
step_gumbo() { autotools_cross "$(debian_source gumbo-parser)" "$work/gumbo-build"; }

# The libraries only, over the system libraries above, as Debian builds it: no JavaScript
# (mujs, which Debian strips), no colour management (Debian's lcms2 is not MuPDF's fork),
# no Tesseract inside MuPDF (the worker drives Tesseract itself).
step_mupdf() {
  local src build
  src="$(debian_source mupdf)"
  build="$work/mupdf-build"
  [ "$configure_only" = 1 ] && { configured_only=1; return; }
  (cd "$src" && run make -j "$jobs" libs OS=MINGW build=release build_prefix="$build/" \
    CC="${cc_wrap}$triple-gcc-posix" CXX="${cc_wrap}$triple-g++-posix" AR=$triple-gcc-ar-posix \
    USE_SYSTEM_LIBS=yes USE_SYSTEM_MUJS=yes USE_SYSTEM_LCMS2=yes USE_TESSERACT=no HAVE_X11=no HAVE_GLUT=no \
    HAVE_CURL=no HAVE_OBJCOPY=no XCFLAGS="-I$prefix/include -I$prefix/include/freetype2 -I$prefix/include/harfbuzz -DFZ_ENABLE_JS=0 -DFZ_ENABLE_ICC=0" \
    >"$build.build.log" 2>&1) || { tail -30 "$build.build.log" >&2; return 1; }
  cp "$build"/release/libmupdf.a "$build"/release/libmupdf-third.a "$prefix/lib/"
  rm -rf "$prefix/include/mupdf"
  cp -a "$src/include/mupdf" "$prefix/include/"
}

# --- Qt ------------------------------------------------------------------------------

qt_host=(-DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake)

# Core, Gui, Widgets, Network (TLS through Schannel) and Test; the image, font and regular
# expression libraries Qt carries; no OpenGL, SQL, D-Bus or printing. Debian removed the
# Wintab sources, so tablet events are off.
step_qtbase() {
  cmake_cross "$(debian_source qt6-base)" "$work/qtbase-build" "${qt_host[@]}" -DQT_BUILD_EXAMPLES=OFF \
    -DQT_BUILD_TESTS=OFF -DFEATURE_tabletevent=OFF -DFEATURE_schannel=ON -DFEATURE_openssl=OFF \
    -DFEATURE_system_zlib=OFF -DFEATURE_system_png=OFF -DFEATURE_system_jpeg=OFF -DFEATURE_system_freetype=OFF \
    -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_doubleconversion=OFF \
    -DFEATURE_sql=OFF -DFEATURE_dbus=OFF -DFEATURE_printsupport=OFF -DFEATURE_opengl=OFF -DINPUT_opengl=no \
    -DFEATURE_concurrent=OFF -DFEATURE_xml=ON -DFEATURE_testlib=ON
}

step_qtsvg() {
  cmake_cross "$(debian_source qt6-svg)" "$work/qtsvg-build" "${qt_host[@]}" -DQT_BUILD_EXAMPLES=OFF \
    -DQT_BUILD_TESTS=OFF -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=BOTH
}

# --- the archive ---------------------------------------------------------------------

# pkg-config files name PREFIX; relative to their own folder they hold wherever it is unpacked.
relocate_pkgconfig() {
  local pc
  for pc in "$prefix"/lib/pkgconfig/*.pc "$prefix"/share/pkgconfig/*.pc; do
    if [ -f "$pc" ]; then sed -i "s|$prefix|\${pcfiledir}/../..|g" "$pc"; fi
  done
}

step_pack() {
  local archive="${ARCHIVE:-$prefix.tar.xz}" dir
  relocate_pkgconfig
  {
    echo "Windows heavy dependencies (x86_64-w64-mingw32, static), packed $(date -u +%FT%TZ)"
    echo "Toolchain: $($triple-gcc-posix --version | head -1); Qt host tools $(dpkg-query -W -f='${Version}' qt6-base-dev-tools)"
    echo
    echo "Packages built (package-version):"
    find "$stamps" -maxdepth 1 -type f ! -name '.*' -printf '  %f\n' | sort
    echo
    echo "Build times and installed sizes:"
    sed 's/^/  /' "$prefix/build-times.txt"
    echo
    echo "Sizes:"
    for dir in include lib share bin plugins mkspecs libexec; do
      [ -d "$prefix/$dir" ] && printf '  %-9s %s\n' "$dir" "$(du -sh "$prefix/$dir" | cut -f1)"
    done
  } >"$prefix/manifest.txt"
  # Manuals and documentation of the libraries are no use to a build.
  run tar --exclude=./.work --exclude=./share/doc --exclude=./share/man -C "$prefix" -cf - . | run xz -T"$jobs" -6 >"$archive.part"
  mv "$archive.part" "$archive"
  printf 'archive %s: %s\n' "$archive" "$(du -h "$archive" | cut -f1)" | tee -a "$prefix/manifest.txt"
}

for package in "${packages[@]}"; do
  case "$package" in
    jpeg) build_once jpeg step_jpeg "$(source_version libjpeg-turbo)" ;;
    png) build_once png step_png "$(source_version libpng1.6)" ;;
    gif) build_once gif step_gif "$(source_version giflib)" ;;
    webp) build_once webp step_webp "$(source_version libwebp)" ;;
    tiff) build_once tiff step_tiff "$(source_version tiff)" ;;
    openjpeg) build_once openjpeg step_openjpeg "$(source_version openjpeg2)" ;;
    leptonica) build_once leptonica step_leptonica "$(source_version leptonlib)" ;;
    tesseract) build_once tesseract step_tesseract "$(source_version tesseract)" ;;
    freetype) build_once freetype step_freetype "$(source_version freetype)" ;;
    harfbuzz) build_once harfbuzz step_harfbuzz "$(source_version harfbuzz)" ;;
    jbig2dec) build_once jbig2dec step_jbig2dec "$(source_version jbig2dec)" ;;
    gumbo) build_once gumbo step_gumbo "$(source_version gumbo-parser)" ;;
    mupdf) build_once mupdf step_mupdf "$(source_version mupdf)" ;;
    qtbase) build_once qtbase step_qtbase "$(source_version qt6-base)" ;;
    qtsvg) build_once qtsvg step_qtsvg "$(source_version qt6-svg)" ;;
    pack) step_pack ;;
    *) echo "Unknown package $package" >&2; exit 2 ;;
  esac
done
