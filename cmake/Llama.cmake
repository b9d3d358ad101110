# llama.cpp, pinned to one upstream commit and built as a subproject of ours: static libraries
# `llama` and `mtmd` (with ggml), nothing else of it unless a benchmark build asks for
# `llama-bench`.
#
# Where the source comes from, first that applies:
#   1. KAVREL_LLAMA_SOURCE (CMake cache, else the environment): a directory holding the source,
#      or an archive of it (.tar.xz, .tar.gz, .zip, ...);
#   2. the pinned commit, downloaded from the public repository.
# When neither can be had, configuration stops. -DKAVREL_WITH_LLAMA=OFF builds without models.

option(KAVREL_WITH_LLAMA "Build with llama.cpp (local models); OFF builds without inference" ON)
option(KAVREL_PORTABLE_CPU "Build llama.cpp for any x86-64 CPU with AVX2 rather than for this machine" OFF)
option(KAVREL_BUILD_LLAMA_BENCH "Also build llama.cpp's llama-bench (reference for bench/tagger)" OFF)
# The Vulkan backend compiles some hundred compute shaders: left out of the everyday build, which
# stays within the time CI allows; scripts/test_vulkan.sh builds and tests it.
option(KAVREL_WITH_VULKAN "Build llama.cpp's Vulkan backend (GPU offload); needs glslc, Vulkan and SPIR-V headers" OFF)

set(KAVREL_LLAMA_COMMIT 34af94cd9ab277632e27caeec2d41de2fd091b31)
set(KAVREL_LLAMA_URL "https://github.com/ggml-org/llama.cpp/archive/${KAVREL_LLAMA_COMMIT}.tar.gz")

if(NOT DEFINED CACHE{KAVREL_LLAMA_SOURCE} AND DEFINED ENV{KAVREL_LLAMA_SOURCE})
  set(KAVREL_LLAMA_SOURCE "$ENV{KAVREL_LLAMA_SOURCE}" CACHE STRING
      "llama.cpp source: a directory or an archive (empty: download the pinned commit)")
endif()
set(KAVREL_LLAMA_SOURCE "" CACHE STRING
    "llama.cpp source: a directory or an archive (empty: download the pinned commit)")

# The tiny model the tests and the tagger benchmark run, kept beside the repository (a clone)
# or beside its parent (a worktree), never in it.
set(_test_model "${PROJECT_SOURCE_DIR}/../shared/testdata/models/stories260K.gguf")
if(NOT EXISTS "${_test_model}" AND EXISTS "${PROJECT_SOURCE_DIR}/../../shared/testdata/models/stories260K.gguf")
  set(_test_model "${PROJECT_SOURCE_DIR}/../../shared/testdata/models/stories260K.gguf")
endif()
set(KAVREL_TEST_MODEL "${_test_model}" CACHE FILEPATH "Tiny GGUF model for the tests that run real inference")

if(NOT KAVREL_WITH_LLAMA)
  message(STATUS "llama.cpp: left out (KAVREL_WITH_LLAMA=OFF); the models will report \"not loaded\"")
  return()
endif()

function(kavrel_llama_give_up reason)
  message(FATAL_ERROR
    "llama.cpp: ${reason}\n"
    "Kavrel builds llama.cpp commit ${KAVREL_LLAMA_COMMIT} with itself. Either\n"
    "  - name a copy of that source: -DKAVREL_LLAMA_SOURCE=<directory or archive> (or the\n"
    "    environment variable KAVREL_LLAMA_SOURCE), or\n"
    "  - allow the download of ${KAVREL_LLAMA_URL},\n"
    "or configure with -DKAVREL_WITH_LLAMA=OFF for a build that cannot run models.")
endfunction()

# The one folder of an unpacked archive that holds the CMake project.
function(kavrel_llama_unpack archive out_dir)
  set(unpack_dir "${CMAKE_BINARY_DIR}/_deps/llama-src")
  set(stamp "${CMAKE_BINARY_DIR}/_deps/llama-src.stamp")
  file(SIZE "${archive}" archive_size)
  file(TIMESTAMP "${archive}" archive_time "%s" UTC)
  set(identity "${archive};${archive_size};${archive_time}")
  set(previous "")
  if(EXISTS "${stamp}")
    file(READ "${stamp}" previous)
  endif()
  if(NOT previous STREQUAL identity OR NOT IS_DIRECTORY "${unpack_dir}")
    message(STATUS "llama.cpp: unpacking ${archive}")
    file(REMOVE_RECURSE "${unpack_dir}")
    file(ARCHIVE_EXTRACT INPUT "${archive}" DESTINATION "${unpack_dir}")
    file(WRITE "${stamp}" "${identity}")
  endif()
  file(GLOB tops LIST_DIRECTORIES true "${unpack_dir}/*")
  foreach(top IN LISTS tops)
    if(EXISTS "${top}/CMakeLists.txt" AND EXISTS "${top}/include/llama.h")
      set(${out_dir} "${top}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  kavrel_llama_give_up("${archive} holds no llama.cpp source (no */include/llama.h)")
endfunction()

if(KAVREL_LLAMA_SOURCE)
  get_filename_component(_llama_given "${KAVREL_LLAMA_SOURCE}" ABSOLUTE)
  if(IS_DIRECTORY "${_llama_given}")
    if(NOT EXISTS "${_llama_given}/include/llama.h")
      kavrel_llama_give_up("${_llama_given} is not a llama.cpp source directory (no include/llama.h)")
    endif()
    set(_llama_src "${_llama_given}")
  elseif(EXISTS "${_llama_given}")
    kavrel_llama_unpack("${_llama_given}" _llama_src)
  else()
    kavrel_llama_give_up("KAVREL_LLAMA_SOURCE names ${_llama_given}, which does not exist")
  endif()
else()
  set(_llama_download "${CMAKE_BINARY_DIR}/_deps/llama.cpp-${KAVREL_LLAMA_COMMIT}.tar.gz")
  if(NOT EXISTS "${_llama_download}")
    message(STATUS "llama.cpp: downloading ${KAVREL_LLAMA_URL}")
    file(DOWNLOAD "${KAVREL_LLAMA_URL}" "${_llama_download}.part" STATUS _llama_status TLS_VERIFY ON)
    list(GET _llama_status 0 _llama_code)
    if(NOT _llama_code EQUAL 0)
      file(REMOVE "${_llama_download}.part")
      list(GET _llama_status 1 _llama_reason)
      kavrel_llama_give_up("the download failed (${_llama_reason})")
    endif()
    file(RENAME "${_llama_download}.part" "${_llama_download}")
  endif()
  kavrel_llama_unpack("${_llama_download}" _llama_src)
endif()
message(STATUS "llama.cpp: source ${_llama_src}")

# Everything inside a function so that these settings stay with the subproject.
function(kavrel_add_llama source_dir)
  set(BUILD_SHARED_LIBS OFF)
  set(LLAMA_BUILD_COMMON ${KAVREL_BUILD_LLAMA_BENCH})
  set(LLAMA_BUILD_TESTS OFF)
  set(LLAMA_BUILD_TOOLS OFF)
  set(LLAMA_BUILD_EXAMPLES OFF)
  set(LLAMA_BUILD_SERVER OFF)
  set(LLAMA_BUILD_APP OFF)
  set(LLAMA_BUILD_UI OFF)
  set(LLAMA_BUILD_MTMD ON)
  set(LLAMA_OPENSSL OFF)
  set(LLAMA_SUBPROCESS OFF)
  set(MTMD_VIDEO OFF)
  set(LLAMA_ALL_WARNINGS OFF)
  set(GGML_ALL_WARNINGS OFF)
  # Our own launcher (ccache) applies; ggml's would be set globally.
  set(GGML_CCACHE OFF)
  # An unpacked source lies inside our build tree: keep llama.cpp's and ggml's git queries from
  # finding our repository, or our commits would enter their compile flags (and ccache's key).
  set(LLAMA_BUILD_NUMBER 0)
  set(LLAMA_BUILD_COMMIT "34af94cd")
  get_filename_component(source_parent "${source_dir}" DIRECTORY)
  set(saved_ceiling "$ENV{GIT_CEILING_DIRECTORIES}")
  set(ENV{GIT_CEILING_DIRECTORIES} "${source_parent}")
  set(GGML_VULKAN ${KAVREL_WITH_VULKAN})
  if(KAVREL_PORTABLE_CPU)
    set(GGML_NATIVE OFF)
  else()
    set(GGML_NATIVE ON)
  endif()
  # Always optimised and without debug information, whatever our own build type: a debug build of
  # ours still runs the models at full speed, and the libraries stay small.
  foreach(lang C CXX)
    foreach(config DEBUG RELWITHDEBINFO MINSIZEREL RELEASE)
      set(CMAKE_${lang}_FLAGS_${config} "-O3 -DNDEBUG")
    endforeach()
  endforeach()
  add_subdirectory("${source_dir}" "${CMAKE_BINARY_DIR}/_deps/llama-build" EXCLUDE_FROM_ALL SYSTEM)
  if(KAVREL_BUILD_LLAMA_BENCH)
    add_subdirectory("${source_dir}/tools/llama-bench" "${CMAKE_BINARY_DIR}/_deps/llama-bench" SYSTEM)
    set_target_properties(llama-bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
  endif()
  set(ENV{GIT_CEILING_DIRECTORIES} "${saved_ceiling}")
endfunction()
kavrel_add_llama("${_llama_src}")

# ggml's Vulkan backend links the Vulkan loader, which would make libvulkan.so.1 a library every
# program needs before it can start. The backend asks the loader for its entry points and calls
# only four functions by name; kavrel_vulkan_loader (src/tagger/vulkan_loader.cpp) defines those
# over a loader opened at run time, so that a machine without it runs on the CPU.
if(KAVREL_WITH_VULKAN)
  if(NOT TARGET ggml-vulkan)
    message(FATAL_ERROR "llama.cpp: KAVREL_WITH_VULKAN is ON but ggml configured no Vulkan backend")
  endif()
  get_target_property(_vk_links ggml-vulkan INTERFACE_LINK_LIBRARIES)
  list(FILTER _vk_links EXCLUDE REGEX "Vulkan::Vulkan")
  set_target_properties(ggml-vulkan PROPERTIES INTERFACE_LINK_LIBRARIES "${_vk_links}")
  target_link_libraries(ggml-vulkan INTERFACE kavrel_vulkan_loader)
  # Debian 12's Vulkan headers lack one extension the backend names (see the header).
  target_compile_options(ggml-vulkan PRIVATE -include "${PROJECT_SOURCE_DIR}/cmake/vulkan_layer_settings.h")
endif()

# What our code links: the two libraries, their headers as system headers.
add_library(kavrel_llama INTERFACE)
target_link_libraries(kavrel_llama INTERFACE llama mtmd)
target_compile_definitions(kavrel_llama INTERFACE KAVREL_HAVE_LLAMA=1)
if(KAVREL_WITH_VULKAN)
  target_compile_definitions(kavrel_llama INTERFACE KAVREL_HAVE_VULKAN=1)
endif()
message(STATUS "llama.cpp: commit ${KAVREL_LLAMA_COMMIT}, portable CPU build: ${KAVREL_PORTABLE_CPU},"
               " Vulkan: ${KAVREL_WITH_VULKAN}, llama-bench: ${KAVREL_BUILD_LLAMA_BENCH}")
