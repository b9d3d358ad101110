# GPU detection, offload sizing and model provisioning.
add_library(kavrel_fake_vulkan SHARED ${CMAKE_CURRENT_SOURCE_DIR}/gpu/fake_vulkan_loader.cpp)
if(TARGET Vulkan::Headers)
  target_link_libraries(kavrel_fake_vulkan PRIVATE Vulkan::Headers)
endif()

kavrel_add_gtest(NAME gpu_gguf_test SOURCES gpu/test_gguf.cpp LIBS kavrel_indexer)

kavrel_add_gtest(NAME gpu_detection_test NEEDS_PROGRAMS SOURCES gpu/test_gpu_detection.cpp LIBS kavrel_indexer ${CMAKE_DL_LIBS})
target_compile_definitions(gpu_detection_test PRIVATE FAKE_VULKAN_PATH="$<TARGET_FILE:kavrel_fake_vulkan>")
add_dependencies(gpu_detection_test kavrel_fake_vulkan)
if(TARGET Vulkan::Headers)
  target_link_libraries(gpu_detection_test PRIVATE Vulkan::Headers)
endif()

kavrel_add_gtest(NAME gpu_download_test SOURCES gpu/test_download.cpp LIBS kavrel_indexer OpenSSL::Crypto)
