// What detection does on these Linux machines themselves: the real loader
// with Mesa's software device, the real probe, the configuration folder's
// permissions, and the service's --redetect.

#include <sys/wait.h>

#include <cstdio>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config_files.h"
#include "models/gpu_utils.h"
#include "store/config_loader.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using kavrel::test::keys_of;
using kavrel::test::read_text;
using kavrel::test::write_text;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Mesa's software rasteriser (lavapipe), where installed, is a real Vulkan
// device of the CPU type: the probe sees it, and detection still finds no GPU.
TEST(VulkanLoader, SoftwareDeviceIsSeenButIsNoGpu) {
  const fs::path icd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
  if (!fs::exists(icd)) GTEST_SKIP() << "no lavapipe here (package mesa-vulkan-drivers)";
  kavrel::test::TempHome home;
  home.set("VK_ICD_FILENAMES", icd);  // that device alone, whatever else the machine has
  const auto devices = kavrel::vulkan_devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_THAT(devices[0].name, HasSubstr("llvmpipe"));
  EXPECT_EQ(devices[0].kind, kavrel::GpuCandidate::Kind::other);
  EXPECT_FALSE(kavrel::best_vulkan_device().has_value());
  EXPECT_FALSE(kavrel::detect_gpu().has_value());
}

// On these machines there is no GPU: the real probe finds none, and the
// first start writes the three keys.
TEST(DeviceDetection, RealFirstStartWithoutGpu) {
  kavrel::test::TempHome home;
  const fs::path config_path = kavrel::get_user_config_path();
  ASSERT_EQ(config_path, home.config_dir() / "config.json");
  ::testing::internal::CaptureStdout();
  kavrel::detect_and_set_device(config_path);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "No compatible GPU detected\n");
  EXPECT_EQ(kavrel::Config::parse(read_text(config_path)),
            kavrel::Config::parse(R"({"use_gpu": false, "gpu_layers": 0, "gpu_detection_version": 4})"));
  // The directory it created is the owner's only, as the configuration
  // store's first-run set-up would have made it.
  EXPECT_EQ(fs::status(config_path.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  // The next start reads the file and does nothing else.
  const std::string before = read_text(config_path);
  ::testing::internal::CaptureStdout();
  kavrel::detect_and_set_device(config_path);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(read_text(config_path), before);
}

// ----------------------------------------------------------- the service --

namespace {

struct ChildResult {
  int status;
  std::string out;
};

ChildResult run_kavrelcli(const std::string& arguments) {
  const std::string command = std::string(KAVRELCLI_PATH) + " " + arguments + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

}  // namespace

// --redetect clears the settled result, detects again, acts on no other
// option and ends with status 0; here no GPU is found.
TEST(ServiceRedetect, DecidesAfreshAndEnds) {
  kavrel::test::TempHome home;
  const fs::path config_path = home.config_dir() / "config.json";
  write_text(config_path,
             R"({"use_gpu": false, "gpu_layers": 4, "gpu_detection_version": 4, "command_port": 43000})");
  const auto result = run_kavrelcli("--redetect --stats");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "No compatible GPU detected\n");
  const auto config = kavrel::Config::parse(read_text(config_path));
  EXPECT_THAT(keys_of(config), ElementsAre("command_port", "use_gpu", "gpu_layers", "gpu_detection_version"));
  EXPECT_EQ(config["gpu_detection_version"], 4);
}
