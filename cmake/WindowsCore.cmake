# The Windows build (cmake/toolchains/x86_64-w64-mingw32.cmake), step by step towards the
# core: what of the tree it builds so far, over the prefix of scripts/windows/build-deps.sh
# (CMAKE_PREFIX_PATH). Tests run through Wine: the toolchain's CMAKE_CROSSCOMPILING_EMULATOR,
# scripts/windows/wine-run.

find_package(Threads REQUIRED)

add_library(kavrel_warnings INTERFACE)
target_compile_options(kavrel_warnings INTERFACE -Wall -Wextra)

# mingw-w64's localtime_r and gmtime_r (over the runtime's localtime_s), as POSIX names them.
add_compile_definitions(_POSIX_THREAD_SAFE_FUNCTIONS=200112L)

add_subdirectory(src/platform)

# The prefix's libraries under the names the Linux build finds them by (cmake/Dependencies.cmake),
# so that the libraries' own CMakeLists serve both systems. The header-only ones are used as such.
# The toolchain confines searches to the mingw sysroot; the prefix is a root of its own.
list(APPEND CMAKE_FIND_ROOT_PATH ${CMAKE_PREFIX_PATH})
find_path(KAVREL_WINDOWS_INCLUDE nlohmann/json.hpp REQUIRED)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${KAVREL_WINDOWS_INCLUDE})
add_library(fmt::fmt INTERFACE IMPORTED)
target_include_directories(fmt::fmt SYSTEM INTERFACE ${KAVREL_WINDOWS_INCLUDE})
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)
add_library(spdlog::spdlog INTERFACE IMPORTED)
target_compile_definitions(spdlog::spdlog INTERFACE SPDLOG_HEADER_ONLY SPDLOG_FMT_EXTERNAL)
target_link_libraries(spdlog::spdlog INTERFACE fmt::fmt)
find_library(KAVREL_WINDOWS_SQLITE sqlite3 REQUIRED)
add_library(PkgConfig::SQLITE3 INTERFACE IMPORTED)
target_link_libraries(PkgConfig::SQLITE3 INTERFACE ${KAVREL_WINDOWS_SQLITE})
target_include_directories(PkgConfig::SQLITE3 SYSTEM INTERFACE ${KAVREL_WINDOWS_INCLUDE})

# As src/CMakeLists.txt, which the Windows build does not enter: a component is a header and a source.
function(kavrel_component_sources out_var)
  list(TRANSFORM ARGN APPEND ".cpp" OUTPUT_VARIABLE files)
  set(${out_var} ${files} PARENT_SCOPE)
endfunction()

add_subdirectory(src/common)
add_subdirectory(src/store)

# Model downloads over the prefix's curl (Schannel: Windows' own TLS and certificate store).
find_package(CURL REQUIRED CONFIG)
# Vulkan's headers are the same C on every system (the loader is opened at run time):
# Debian's copy (libvulkan-dev), without the rest of the build machine's /usr/include.
file(COPY /usr/include/vulkan /usr/include/vk_video DESTINATION ${CMAKE_BINARY_DIR}/vulkan-headers)
add_library(Vulkan::Headers INTERFACE IMPORTED)
target_include_directories(Vulkan::Headers SYSTEM INTERFACE ${CMAKE_BINARY_DIR}/vulkan-headers)
add_subdirectory(src/models)
add_subdirectory(src/search)

# llama.cpp from the prefix (scripts/windows/build-deps.sh llama: static, CPU, no OpenMP), under
# the name cmake/Llama.cmake gives it on Linux. Without it the tagger reports its models "not loaded".
find_package(llama CONFIG QUIET)
find_library(KAVREL_WINDOWS_MTMD mtmd)
if(llama_FOUND AND KAVREL_WINDOWS_MTMD)
  add_library(kavrel_llama INTERFACE)
  target_link_libraries(kavrel_llama INTERFACE ${KAVREL_WINDOWS_MTMD} llama)
  target_compile_definitions(kavrel_llama INTERFACE KAVREL_HAVE_LLAMA=1)
else()
  message(STATUS "llama.cpp: not in ${CMAKE_PREFIX_PATH}; the tagger is built without it")
endif()
add_subdirectory(src/tagger)

# Extraction: the worker's client, the text and office readers over expat and libzip, and
# kavrel-extract.exe, the worker. Static libraries from the prefix, with what they link.
find_library(KAVREL_WINDOWS_ZIP NAMES libzip.a zip REQUIRED)
find_library(KAVREL_WINDOWS_ZLIB NAMES libz.a z REQUIRED)
add_library(PkgConfig::LIBZIP INTERFACE IMPORTED)
target_link_libraries(PkgConfig::LIBZIP INTERFACE ${KAVREL_WINDOWS_ZIP} ${KAVREL_WINDOWS_ZLIB} advapi32 bcrypt)
target_include_directories(PkgConfig::LIBZIP SYSTEM INTERFACE ${KAVREL_WINDOWS_INCLUDE})
find_library(KAVREL_WINDOWS_EXPAT NAMES libexpat.a expat REQUIRED)
add_library(PkgConfig::EXPAT INTERFACE IMPORTED)
target_link_libraries(PkgConfig::EXPAT INTERFACE ${KAVREL_WINDOWS_EXPAT})
target_include_directories(PkgConfig::EXPAT SYSTEM INTERFACE ${KAVREL_WINDOWS_INCLUDE})
target_compile_definitions(PkgConfig::EXPAT INTERFACE XML_STATIC)
add_subdirectory(src/extract)
add_executable(kavrel-extract src/tools/kavrel_extract.cpp)
target_link_libraries(kavrel-extract PRIVATE kavrel_extract kavrel_store kavrel_warnings)

if(KAVREL_BUILD_TESTS)
  enable_testing()
  include(GoogleTest)
  # GoogleTest from Debian's source copy (libgtest-dev), compiled for Windows.
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  add_subdirectory(tests/platform)

  # The core's tests that hold nothing Linux-only, file by file; the rest (modes, fork, inotify,
  # seccomp, unshare, Qt, the programs) stay in tests/*/CMakeLists.txt alone.
  function(kavrel_add_windows_gtest)
    cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS" ${ARGN})
    list(TRANSFORM T_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/tests/)
    add_executable(${T_NAME} ${T_SOURCES})
    target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock kavrel_warnings)
    target_compile_definitions(${T_NAME} PRIVATE
      KAVREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" KAVREL_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
    if(NOT T_TIMEOUT)
      set(T_TIMEOUT 300)
    endif()
    gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT ${T_TIMEOUT})
  endfunction()

  kavrel_add_windows_gtest(NAME common_tests
    SOURCES common/test_atomic_file.cpp common/test_cli_parser.cpp common/test_utf8.cpp
    LIBS kavrel_common)
  kavrel_add_windows_gtest(NAME store_sqlite_tests SOURCES store/test_sqlite.cpp store/test_interrupter.cpp
    LIBS kavrel_store PkgConfig::SQLITE3)
  kavrel_add_windows_gtest(NAME store_thread_connections_tests SOURCES store/test_thread_connections.cpp
    LIBS kavrel_store PkgConfig::SQLITE3)
  kavrel_add_windows_gtest(NAME store_upkeep_tests SOURCES store/test_index_upkeep.cpp LIBS kavrel_store)
  kavrel_add_windows_gtest(NAME store_content_tests SOURCES store/test_content_index.cpp LIBS kavrel_store)
  # No session bus to keep away on Windows: no_session_bus.cpp stays with the Linux build.
  kavrel_add_windows_gtest(NAME reminders_alerts_test SOURCES store/test_alerts.cpp LIBS kavrel_store)
  kavrel_add_windows_gtest(NAME store_wal_checkpointer_tests SOURCES store/test_wal_checkpointer.cpp
    LIBS kavrel_store)
  kavrel_add_windows_gtest(NAME store_model_waits_tests SOURCES store/test_model_waits.cpp LIBS kavrel_store)
  kavrel_add_windows_gtest(NAME store_model_status_tests SOURCES store/test_model_status.cpp LIBS kavrel_store)

  kavrel_add_windows_gtest(NAME gpu_gguf_test SOURCES models/test_gguf.cpp LIBS kavrel_models psapi)
  # The probe through the stand-in loader, a DLL here; the real probe and --redetect stay on Linux.
  add_library(kavrel_fake_vulkan SHARED tests/models/fake_vulkan_loader.cpp)
  target_link_libraries(kavrel_fake_vulkan PRIVATE Vulkan::Headers)
  # Loaded from its own folder under Wine, where no GCC runtime DLL is found.
  target_link_options(kavrel_fake_vulkan PRIVATE -static -static-libgcc -static-libstdc++)
  kavrel_add_windows_gtest(NAME gpu_detection_test SOURCES models/test_gpu_detection.cpp
    LIBS kavrel_models Vulkan::Headers)
  target_compile_definitions(gpu_detection_test PRIVATE FAKE_VULKAN_PATH="$<TARGET_FILE:kavrel_fake_vulkan>")
  add_dependencies(gpu_detection_test kavrel_fake_vulkan)
  # Downloads from an HTTP stand-in on 127.0.0.1; Ctrl+C as a signal stays on Linux.
  kavrel_add_windows_gtest(NAME gpu_download_test SOURCES models/test_download.cpp LIBS kavrel_models)
  kavrel_add_windows_gtest(NAME search_engine_test SOURCES search/test_engine.cpp LIBS kavrel_search)
  kavrel_add_windows_gtest(NAME tagger_json_repair_test SOURCES tagger/test_json_repair.cpp LIBS kavrel_tagger)
  kavrel_add_windows_gtest(NAME tagger_text_test SOURCES tagger/test_tagger_text.cpp LIBS kavrel_tagger)
  kavrel_add_windows_gtest(NAME tagger_answer_grammar_test SOURCES tagger/test_answer_grammar.cpp
    LIBS kavrel_tagger)
  # Over scripted models; the stderr silencer's descriptor tests stay on Linux.
  kavrel_add_windows_gtest(NAME tagger_lifecycle_test SOURCES tagger/test_tagger_lifecycle.cpp LIBS kavrel_tagger)
  # Real inference with the tiny model, as on Linux (cmake/Llama.cmake names it); one thread,
  # since Wine makes several threads far slower.
  set(_test_model "${PROJECT_SOURCE_DIR}/../../shared/testdata/models/stories260K.gguf")
  if(NOT EXISTS "${_test_model}")
    set(_test_model "${PROJECT_SOURCE_DIR}/../shared/testdata/models/stories260K.gguf")
  endif()
  set(KAVREL_TEST_MODEL "${_test_model}" CACHE FILEPATH "Tiny GGUF model for the tests that run real inference")
  if(TARGET kavrel_llama AND EXISTS "${KAVREL_TEST_MODEL}")
    get_filename_component(_test_model "${KAVREL_TEST_MODEL}" REALPATH)
    kavrel_add_windows_gtest(NAME tagger_llama_integration_test SOURCES tagger/test_llama_integration.cpp
      LIBS kavrel_tagger TIMEOUT 900)
    target_compile_definitions(tagger_llama_integration_test PRIVATE KAVREL_TEST_MODEL="${_test_model}")
  endif()

  # Extraction: the readers in process, and the worker round trip through the confined child
  # (kavrel-extract.exe and the misbehaving stand-in). The confinement attacks (seccomp, Landlock)
  # and the memory of expanding documents, measured in a forked child, stay on Linux.
  kavrel_add_windows_gtest(NAME test_office_readers SOURCES extract/test_office_readers.cpp
    LIBS kavrel_extract PkgConfig::LIBZIP)
  kavrel_add_windows_gtest(NAME test_text_readers SOURCES extract/test_text_readers.cpp LIBS kavrel_extract psapi)
  kavrel_add_windows_gtest(NAME test_reader_bounds SOURCES extract/test_reader_bounds.cpp
    LIBS kavrel_extract PkgConfig::LIBZIP)
  add_executable(fake_extraction_worker tests/extract/fake_worker.cpp)
  target_link_libraries(fake_extraction_worker PRIVATE kavrel_platform nlohmann_json::nlohmann_json kavrel_warnings)
  kavrel_add_windows_gtest(NAME test_worker_round_trip
    SOURCES extract/test_worker_round_trip.cpp extract/test_unavailable_readers_windows.cpp
            extract/test_worker_handles_windows.cpp
    LIBS kavrel_extract PkgConfig::LIBZIP)
  target_compile_definitions(test_worker_round_trip PRIVATE
    KAVREL_EXTRACT_PATH="$<TARGET_FILE:kavrel-extract>" FAKE_WORKER_PATH="$<TARGET_FILE:fake_extraction_worker>")
  add_dependencies(test_worker_round_trip kavrel-extract fake_extraction_worker)
endif()

# The service, headless (no tray yet), and the two programs: kavrelcli.exe answers --search,
# --stats, --help and --version itself and hands everything else to kavrel-service.exe, which
# sits beside it.
add_subdirectory(src/service)
add_subdirectory(src/desktop)
add_executable(kavrel-service src/kavrelcli.cpp)
target_link_libraries(kavrel-service PRIVATE kavrel_desktop kavrel_search kavrel_warnings)
add_executable(kavrelcli src/kavrelcli_front.cpp)
target_link_libraries(kavrelcli PRIVATE kavrel_service_client kavrel_search kavrel_warnings)
target_compile_definitions(kavrelcli PRIVATE KAVREL_SERVICE_DIR=".")
add_dependencies(kavrelcli kavrel-service kavrel-extract)
# As in the Linux build tree: the programs in src/, the default configuration in share/kavrel/.
set_target_properties(kavrelcli kavrel-service kavrel-extract PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/src)
configure_file(${PROJECT_SOURCE_DIR}/resources/config.json ${PROJECT_BINARY_DIR}/share/kavrel/config.json COPYONLY)
if(KAVREL_BUILD_TESTS)
  kavrel_add_windows_gtest(NAME command_channel_tests SOURCES service/test_command_channel.cpp
    LIBS kavrel_service_base)
  kavrel_add_windows_gtest(NAME watcher_test SOURCES service/test_watcher.cpp LIBS kavrel_service_base)
  # End to end: kavrelcli.exe --once over folders and files named in several scripts, then
  # --search finds each document by its text.
  # Under Wine the profile's variables come from the prefix: with_environment gives the
  # programs a home of their own.
  add_executable(with_environment tests/support/with_environment.cpp)
  target_link_libraries(with_environment PRIVATE kavrel_platform kavrel_warnings)
  add_test(NAME once_search_windows
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/service/once_search_windows.sh $<TARGET_FILE:kavrelcli>
            ${PROJECT_SOURCE_DIR}/scripts/windows/wine-run $<TARGET_FILE:with_environment>)
  set_tests_properties(once_search_windows PROPERTIES TIMEOUT 600)
endif()
