# Every third-party library the project uses, found once here.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)
pkg_check_modules(SECCOMP REQUIRED IMPORTED_TARGET libseccomp)
find_package(Qt6 6.2 REQUIRED COMPONENTS Core Gui Widgets Svg SvgWidgets DBus Test)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips-cpp)
pkg_check_modules(TESSERACT REQUIRED IMPORTED_TARGET tesseract lept)
pkg_check_modules(X11DEPS REQUIRED IMPORTED_TARGET x11 xtst)
find_package(VulkanHeaders QUIET)
# Stack traces for --verbose, symbolised by libbacktrace (built into this Boost library).
find_package(boost_stacktrace_backtrace 1.74 CONFIG REQUIRED)

# MuPDF ships only static archives on Debian; link them with their own dependencies.
find_library(MUPDF_LIB mupdf REQUIRED)
find_library(MUPDF_THIRD_LIB mupdf-third REQUIRED)
pkg_check_modules(MUPDF_DEPS REQUIRED IMPORTED_TARGET
  libopenjp2 libjpeg zlib freetype2 libpng16 libbrotlidec harfbuzz)
# Debian has no development links for these three; take the runtime objects.
find_library(JBIG2DEC_LIB NAMES jbig2dec libjbig2dec.so.0)
find_library(MUJS_LIB NAMES mujs libmujs.so.2)
find_library(GUMBO_LIB NAMES gumbo libgumbo.so.1)
add_library(kavrel_mupdf INTERFACE)
target_link_libraries(kavrel_mupdf INTERFACE ${MUPDF_LIB} ${MUPDF_THIRD_LIB} PkgConfig::MUPDF_DEPS m)
foreach(extra IN ITEMS JBIG2DEC_LIB MUJS_LIB GUMBO_LIB)
  if(${extra})
    target_link_libraries(kavrel_mupdf INTERFACE ${${extra}})
  endif()
endforeach()

# llama.cpp is built with the project: cmake/Llama.cmake.
include(${CMAKE_CURRENT_LIST_DIR}/Llama.cmake)
