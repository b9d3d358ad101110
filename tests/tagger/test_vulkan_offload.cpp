// Offload through llama.cpp's Vulkan backend on a real Vulkan device without
// a GPU: Mesa's software rasteriser (lavapipe). Built only with
// KAVREL_WITH_VULKAN; scripts/test_vulkan.sh builds and runs it.
//
// llama.cpp reads its Vulkan settings from the environment once per process,
// so this file is compiled three times, each program with its own machine:
//   KAVREL_VULKAN_SOFTWARE_DEVICE  lavapipe alone, made visible to llama.cpp
//                                  (it passes over CPU-type devices unless told);
//   KAVREL_VULKAN_FAILING_DEVICE   the same device, unable to hold a buffer of
//                                  more than 1 KiB, so that every load on it fails;
//   KAVREL_VULKAN_NO_DEVICE        a loader that finds no driver at all (or, run
//                                  so by scripts/test_vulkan.sh, no loader).

#include <dlfcn.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "tagger/llama_backend.h"
#include "tagger/tagger.h"

namespace kavrel {
namespace {

using ::testing::HasSubstr;

const std::string kModel = KAVREL_TEST_MODEL;
constexpr const char* kLavapipe = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";

// Before main, so before llama.cpp first looks for devices.
const bool kMachineSet = [] {
#if defined(KAVREL_VULKAN_NO_DEVICE)
  setenv("VK_ICD_FILENAMES", "/nonexistent/kavrel-no-driver.json", 1);
#else
  setenv("VK_ICD_FILENAMES", kLavapipe, 1);
  setenv("GGML_VK_VISIBLE_DEVICES", "0", 1);
#endif
#if defined(KAVREL_VULKAN_FAILING_DEVICE)
  setenv("GGML_VK_FORCE_MAX_BUFFER_SIZE", "1024", 1);
#endif
  return true;
}();

TextModelSettings settings(int gpu_layers) {
  TextModelSettings s;
  s.model_path = kModel;
  s.context_size = 256;
  s.threads = 1;
  s.gpu_layers = gpu_layers;
  return s;
}

// Greedy decoding: the answer depends on nothing but the model's arithmetic.
std::string greedy_answer(const TextModelSettings& s) {
  auto model = make_llama_backend()->load_text_model(s);
  CompletionSettings c;
  c.max_tokens = 24;
  c.temperature = 0.0f;
  return model->complete("Once upon a time, there was a little girl named Lily. She", c);
}

std::vector<std::string> lines_with(const test::LogCapture& log, const std::string& level) {
  std::vector<std::string> out;
  for (const auto& line : log.lines())
    if (line.rfind(level + " ", 0) == 0) out.push_back(line);
  return out;
}

// The layer count llama.cpp offloads at most: the model's blocks and its output layer.
int all_layers() {
  test::LogCapture log;
  make_llama_backend()->load_text_model(settings(0));
  for (const auto& line : log.lines()) {
    const auto at = line.find("text model: all ");
    if (at != std::string::npos) return std::atoi(line.c_str() + at + 16);
  }
  return 0;
}

class VulkanOffload : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kMachineSet);
#if !defined(KAVREL_VULKAN_NO_DEVICE)
    if (!std::ifstream(kLavapipe)) GTEST_SKIP() << "no lavapipe here (package mesa-vulkan-drivers)";
#endif
    layers_ = all_layers();
    ASSERT_GT(layers_, 1);
  }
  int layers_ = 0;
};

#if defined(KAVREL_VULKAN_SOFTWARE_DEVICE)

// Every layer, part of them, none: the same words as on the CPU, and the log
// names the device and how many layers went where.
TEST_F(VulkanOffload, OffloadedLayersGiveTheCpuAnswerAndTheLogSaysWhereTheyWent) {
  const std::string on_cpu = greedy_answer(settings(0));
  ASSERT_FALSE(on_cpu.empty());
  for (const int asked : {1000, layers_, layers_ / 2}) {
    SCOPED_TRACE("gpu_layers " + std::to_string(asked));
    test::LogCapture log;
    EXPECT_EQ(greedy_answer(settings(asked)), on_cpu);
    const int on_device = std::min(asked, layers_);
    EXPECT_TRUE(log.contains("info text model: " + std::to_string(on_device) + " of " +
                             std::to_string(layers_) + " layers on Vulkan0 (llvmpipe"));
    EXPECT_TRUE(log.contains("), " + std::to_string(layers_ - on_device) + " on the CPU"));
    EXPECT_TRUE(lines_with(log, "warning").empty());
  }
}

// The tagger's own settings reach the device: use_gpu with a fixed layer count.
TEST_F(VulkanOffload, TaggerWithAFixedLayerCountLoadsOntoTheDevice) {
  test::LogCapture log;
  LLMTagger tagger(kModel, "", "", true, 2, Config{{"context_size", 256}});
  ASSERT_TRUE(tagger.is_loaded());
  EXPECT_TRUE(
      log.contains("info text model: 2 of " + std::to_string(layers_) + " layers on Vulkan0 (llvmpipe"));
}

#elif defined(KAVREL_VULKAN_FAILING_DEVICE)

TEST_F(VulkanOffload, DeviceThatFailsToLoadFallsBackToTheCpuWithOneWarning) {
  const std::string on_cpu = greedy_answer(settings(0));
  test::LogCapture log;
  EXPECT_EQ(greedy_answer(settings(layers_)), on_cpu);
  const auto warnings = lines_with(log, "warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], HasSubstr("text model: loading " + kModel));
  EXPECT_THAT(warnings[0], HasSubstr("on Vulkan0 (llvmpipe"));
  EXPECT_THAT(warnings[0], HasSubstr("it runs on the CPU instead"));
  EXPECT_TRUE(log.contains("info text model: all " + std::to_string(layers_) + " layers on the CPU"));
}

#elif defined(KAVREL_VULKAN_NO_DEVICE)

// The same program on a machine whose Vulkan finds no device, or that has no
// Vulkan loader at all (scripts/test_vulkan.sh runs this program once more
// with the loader hidden): the CPU, the reason, no warning.
TEST_F(VulkanOffload, NoDeviceMeansTheCpuWithoutAWarning) {
  void* loader = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
  if (loader) dlclose(loader);
  const std::string reason = loader ? "no usable Vulkan device" : "no Vulkan loader on this system";
  const std::string on_cpu = greedy_answer(settings(0));
  test::LogCapture log;
  EXPECT_EQ(greedy_answer(settings(4)), on_cpu);
  EXPECT_TRUE(log.contains("info text model: all " + std::to_string(layers_) +
                           " layers on the CPU (4 layers asked of the GPU: " + reason + ")"));
  EXPECT_TRUE(lines_with(log, "warning").empty());
}

// The Vulkan loader is opened at run time, never a library the program needs
// to start: a machine without it runs the same binary on the CPU.
TEST(VulkanLoader, ProgramDoesNotNeedTheLoaderToStart) {
  const std::string command = "readelf -d /proc/" + std::to_string(getpid()) + "/exe";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  ASSERT_TRUE(pipe);
  std::string dynamic;
  std::array<char, 4096> buffer{};
  while (std::size_t n = fread(buffer.data(), 1, buffer.size(), pipe.get())) dynamic.append(buffer.data(), n);
  ASSERT_THAT(dynamic, HasSubstr("(NEEDED)"));
  EXPECT_THAT(dynamic, ::testing::Not(HasSubstr("libvulkan")));
}

#endif

}  // namespace
}  // namespace kavrel
