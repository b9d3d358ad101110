// The Vulkan probe (through a stand-in loader), the start-up device
// decision and its rewrite of config.json, and clearing for --redetect.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config_files.h"
#include "gguf_writer.h"
#include "models/gpu_utils.h"
#include "platform/shared_library.h"
#include "store/config_loader.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using kavrel::GpuInfo;
using kavrel::test::GgufWriter;
using kavrel::test::keys_of;
using kavrel::test::read_text;
using kavrel::test::write_text;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ------------------------------------------------------------- Vulkan probe --

class VulkanProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    // Holding our own handle keeps the library (and its counters) loaded
    // across the probe's opening and closing of it.
    ASSERT_TRUE(library_) << FAKE_VULKAN_PATH;
    // A failure switch left in the environment would make each probe fail, so it is cleared here
    // and only DriverFailureIsAbsentWithADebugLine sets it again.
    home_.unset("FAKE_VULKAN_FAIL_CREATE");
  }
  template <typename T>
  T call(const char* name) {
    return reinterpret_cast<T (*)()>(library_.symbol(name))();
  }
  std::optional<kavrel::VulkanDevice> probe(const std::string& devices) {
    home_.set("FAKE_VULKAN_DEVICES", devices);
    return kavrel::best_vulkan_device(FAKE_VULKAN_PATH);
  }

  kavrel::test::TempHome home_;
  // Opened while the fixture is constructed, before SetUp runs, so SetUp can only check that it
  // worked.
  kavrel::platform::SharedLibrary library_{FAKE_VULKAN_PATH};
};

struct DeviceCase {
  const char* name;
  const char* devices;
  // Name and memory in GB of the device that should win, or nullopt if none may be chosen. The
  // table gives MiB, so 12288 becomes 12288 / 1024 = 12.0.
  std::optional<std::pair<std::string, double>> expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DeviceCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const DeviceCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds only GetParam(). TestWithParam would bring in a second ::testing::Test
// base next to the one VulkanProbe already has.
class VulkanChoice : public VulkanProbe, public ::testing::WithParamInterface<DeviceCase> {};

TEST_P(VulkanChoice, PicksTheBestQualifyingDevice) {
  const auto result = probe(GetParam().devices);
  if (!GetParam().expected) {
    EXPECT_FALSE(result.has_value());
  } else {
    // Stops the test here when there is no result, because the lines below dereference it.
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->name, GetParam().expected->first);
    EXPECT_DOUBLE_EQ(result->vram_gb, GetParam().expected->second);
  }
  // Holds for the rows without a usable device too: even "no_device" has to create one instance
  // and destroy it again before returning nullopt.
  EXPECT_EQ(call<int>("fake_vulkan_created"), 1);
  EXPECT_EQ(call<int>("fake_vulkan_destroyed"), 1);
}

// The kind of device is weighed before its memory: a 4096 MiB discrete card beats a 16384 MiB
// integrated one, and size decides only between devices of the same kind. Software and virtual
// devices never qualify, however large. The last lambda turns each row's name into part of the
// test name, so names must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Devices, VulkanChoice,
    ::testing::Values(DeviceCase{"no_device", "", std::nullopt},
                      DeviceCase{"software_renderer_only", "c|llvmpipe|16384|0", std::nullopt},
                      DeviceCase{"virtual_gpu_only", "v|virgl|8192|0", std::nullopt},
                      // Integrated GPUs report part of system memory as device-local.
                      DeviceCase{"discrete_beats_larger_integrated",
                                 "i|Laptop iGPU|16384|0;d|Laptop dGPU|4096|0",
                                 std::make_pair(std::string("Laptop dGPU"), 4.0)},
                      DeviceCase{"larger_discrete_wins", "d|Card A|8192|0;d|Card B|12288|0",
                                 std::make_pair(std::string("Card B"), 12.0)},
                      DeviceCase{"first_of_equal_devices_stays", "d|First|8192|0;d|Second|8192|0",
                                 std::make_pair(std::string("First"), 8.0)},
                      DeviceCase{"integrated_when_alone", "c|llvmpipe|0|0;i|iGPU|2048|0",
                                 std::make_pair(std::string("iGPU"), 2.0)},
                      DeviceCase{"only_device_local_heaps_count", "d|Card|3072|65536",
                                 std::make_pair(std::string("Card"), 3.0)},
                      DeviceCase{"no_device_local_heap_is_zero", "d|Headless|0|4096",
                                 std::make_pair(std::string("Headless"), 0.0)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VulkanProbe, CreatesAMinimalInstanceDescribingTheProbe) {
  probe("d|Card|8192|0");
  EXPECT_STREQ(call<const char*>("fake_vulkan_app_name"), "kavrel-gpu-probe");
  EXPECT_STREQ(call<const char*>("fake_vulkan_engine_name"), "none");
  EXPECT_EQ(call<uint32_t>("fake_vulkan_api_version"), 1u << 22);  // API version 1.0
  EXPECT_EQ(call<uint32_t>("fake_vulkan_layers_and_extensions"), 0u);
}

TEST_F(VulkanProbe, DriverFailureIsAbsentWithADebugLine) {
  home_.set("FAKE_VULKAN_FAIL_CREATE", "1");
  kavrel::test::LogCapture log;
  EXPECT_FALSE(probe("d|Card|8192|0").has_value());
  // Only the fixed start of the message is compared, so the reason after the colon may change
  // freely.
  EXPECT_TRUE(log.contains("debug Vulkan device enumeration failed: "));
  // Creation failed, so there is no instance, and destroying one would be an error of its own.
  EXPECT_EQ(call<int>("fake_vulkan_destroyed"), 0);
}

// A machine without a Vulkan loader is an ordinary case, so unlike the failing driver above it
// must not leave even a debug line.
TEST(VulkanLoader, MissingLoaderMeansNoGpuSilently) {
  kavrel::test::LogCapture log;
  EXPECT_FALSE(kavrel::best_vulkan_device("libkavrel-no-such-vulkan.so.1").has_value());
  EXPECT_TRUE(log.lines().empty());
}

// --------------------------------------------------------- device decision --

struct DecisionCase {
  const char* name;
  std::optional<std::string> file;  // absent: no config.json
  // What the fake probe returns; nullopt stands for a machine without a GPU.
  std::optional<GpuInfo> gpu;
  std::string printed;                 // exact standard output
  std::optional<std::string> written;  // absent: the file must stay byte for byte
  // Tells a settled configuration, where the probe must not run, from one that was probed but
  // could not be saved. Both leave the file unchanged.
  bool probed;
};

const GpuInfo kBigGpu{"Fake RTX", 8.0, "Vulkan"};
// Just under the 3 GB minimum, and chosen so that rounding shows: 2.94 is printed as 2.9.
const GpuInfo kSmallGpu{"Tiny GPU", 2.94, "CUDA"};

void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.name; }

class DeviceDecision : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(DeviceDecision, FollowsTheTable) {
  kavrel::test::TempHome home;
  const fs::path config_path = home.config_dir() / "config.json";
  if (GetParam().file) write_text(config_path, *GetParam().file);
  bool probed = false;
  // Captures by reference, so that a call made inside detect_and_set_device shows up in the local
  // flag.
  auto fake_probe = [&]() -> std::optional<GpuInfo> {
    probed = true;
    return GetParam().gpu;
  };

  kavrel::test::LogCapture log;
  ::testing::internal::CaptureStdout();
  kavrel::detect_and_set_device(config_path, fake_probe);
  // The rows that choose the GPU expect "0 layers" because the fresh home holds no model files
  // from which an offload could be sized.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), GetParam().printed);

  EXPECT_EQ(probed, GetParam().probed);
  if (GetParam().written) {
    const auto actual = kavrel::Config::parse(read_text(config_path));
    const auto expected = kavrel::Config::parse(*GetParam().written);
    // Checks the order of the keys as well. Existing keys keep their place and new ones go to the
    // end: in old_rule_version_decided_again, gpu_layers therefore follows gpu_detection_version.
    EXPECT_EQ(keys_of(actual), keys_of(expected));
    EXPECT_EQ(actual, expected);
  } else if (GetParam().file) {
    EXPECT_EQ(read_text(config_path), *GetParam().file);
    // A probe whose result could not be stored has to say so in the log; a settled file has
    // nothing to report.
    if (GetParam().probed) {
      EXPECT_TRUE(log.contains("the GPU detection result was not saved"));
    }
  } else {
    EXPECT_FALSE(fs::exists(config_path));
  }
}

// A literal false ends the matter before any probe, and so does use_gpu together with version 4,
// where 4.0 counts as 4. Version 4 without use_gpu settles nothing. A literal true under an older
// or absent version is probed: it stays if the GPU qualifies and otherwise becomes false, and in
// both cases the user's gpu_layers is left alone. Other values, such as "maybe" or 1 under version
// 3, are decided afresh, which sets gpu_layers too.
INSTANTIATE_TEST_SUITE_P(
    Table, DeviceDecision,
    ::testing::Values(
        DecisionCase{"explicit_false_is_never_probed", R"({"use_gpu": false, "gpu_layers": 3})", kBigGpu, "",
                     std::nullopt, false},
        DecisionCase{"settled_under_this_version", R"({"use_gpu": "yes", "gpu_detection_version": 4})",
                     kBigGpu, "", std::nullopt, false},
        DecisionCase{"settled_true_under_this_version", R"({"use_gpu": true, "gpu_detection_version": 4.0})",
                     std::nullopt, "", std::nullopt, false},
        DecisionCase{"explicit_true_kept_when_gpu_qualifies",
                     R"({"use_gpu": true, "gpu_layers": 12, "gpu_detection_version": 3, "z": 1})", kBigGpu,
                     "", R"({"use_gpu": true, "gpu_layers": 12, "gpu_detection_version": 4, "z": 1})", true},
        DecisionCase{"explicit_true_reverted_without_gpu", R"({"watched_folders": ["/d"], "use_gpu": true})",
                     std::nullopt,
                     "use_gpu was true, but reverting to CPU \u2014 No compatible GPU detected\n",
                     R"({"watched_folders": ["/d"], "use_gpu": false, "gpu_detection_version": 4})", true},
        DecisionCase{
            "explicit_true_reverted_with_small_gpu", R"({"use_gpu": true, "gpu_layers": 5})", kSmallGpu,
            "use_gpu was true, but reverting to CPU \u2014 Detected: Tiny GPU (2.9 GB VRAM) \u2192 using "
            "CPU (insufficient VRAM, 3 GB minimum required)\n",
            R"({"use_gpu": false, "gpu_layers": 5, "gpu_detection_version": 4})", true},
        DecisionCase{"first_start_with_gpu_before_download",
                     R"({"watched_folders": ["/d"], "max_tokens": 10})", kBigGpu,
                     "Detected: Fake RTX (8.0 GB VRAM) \u2192 using GPU via Vulkan (0 layers)\n",
                     R"({"watched_folders": ["/d"], "max_tokens": 10, "use_gpu": true, "gpu_layers": 0,
                        "gpu_detection_version": 4})",
                     true},
        DecisionCase{
            "small_gpu_uses_cpu", R"({"gpu_detection_version": 4})", kSmallGpu,
            "Detected: Tiny GPU (2.9 GB VRAM) \u2192 using CPU (insufficient VRAM, 3 GB minimum required)\n",
            R"({"gpu_detection_version": 4, "use_gpu": false, "gpu_layers": 0})", true},
        DecisionCase{"non_boolean_use_gpu_decided_afresh", R"({"use_gpu": "maybe", "gpu_layers": 7})",
                     std::nullopt, "No compatible GPU detected\n",
                     R"({"use_gpu": false, "gpu_layers": 0, "gpu_detection_version": 4})", true},
        DecisionCase{"old_rule_version_decided_again", R"({"use_gpu": 1, "gpu_detection_version": 3})",
                     kBigGpu, "Detected: Fake RTX (8.0 GB VRAM) \u2192 using GPU via Vulkan (0 layers)\n",
                     R"({"use_gpu": true, "gpu_detection_version": 4, "gpu_layers": 0})", true},
        DecisionCase{"no_file_yet", std::nullopt, std::nullopt, "No compatible GPU detected\n",
                     R"({"use_gpu": false, "gpu_layers": 0, "gpu_detection_version": 4})", true},
        // Replacing an unreadable file by our three keys would lose the user's settings.
        DecisionCase{"unparseable_file_is_left_alone", "{\"watched_folders\": [\"/d\"],", std::nullopt,
                     "No compatible GPU detected\n", std::nullopt, true},
        DecisionCase{"non_object_file_is_left_alone", "[1, 2, 3]", std::nullopt,
                     "No compatible GPU detected\n", std::nullopt, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The rewrite keeps the file's own content and format: order, unknown keys,
// non-ASCII text as \u escapes, relative paths not made absolute.
TEST(DeviceDetection, RewriteKeepsTheRestOfTheFile) {
  kavrel::test::TempHome home;
  const fs::path config_path = home.config_dir() / "config.json";
  write_text(config_path,
             R"({"watched_folders": ["~/Dokumente/\u00dcbersicht"], "model_path": "models/x.gguf",
      "command_port": 43000, "custom": {"nested": [1, 2]}})");
  ::testing::internal::CaptureStdout();
  kavrel::detect_and_set_device(config_path, [] { return std::optional<GpuInfo>(); });
  ::testing::internal::GetCapturedStdout();

  const std::string text = read_text(config_path);
  // The doubled backslash searches for the escape as text; a rewrite that put out the letter in
  // UTF-8 would fail here.
  EXPECT_THAT(text, HasSubstr("\\u00dcbersicht"));
  EXPECT_THAT(text, HasSubstr("\"models/x.gguf\""));
  // The key was indented by six spaces in the input, so this also fixes the layout of the output:
  // one key per line, indented by two.
  EXPECT_THAT(text, HasSubstr("\n  \"command_port\": 43000"));
  const auto config = kavrel::Config::parse(text);
  EXPECT_THAT(keys_of(config), ElementsAre("watched_folders", "model_path", "command_port", "custom",
                                           "use_gpu", "gpu_layers", "gpu_detection_version"));
  EXPECT_EQ(config["custom"], kavrel::Config::parse(R"({"nested": [1, 2]})"));
}

// Model paths come from the raw file ("~" and relative forms resolved) or
// from the built-in defaults when a key is absent.
TEST(DeviceDetection, SizesTheOffloadFromTheConfiguredModelFiles) {
  kavrel::test::TempHome home;
  const fs::path config_path = home.config_dir() / "config.json";
  // 64 layers of 64 MiB; 3 GiB leaves 2 GiB after reservations: 32 layers.
  GgufWriter().model("phi3", 64).write(home.root() / "m/text.gguf", 64ULL << 26);
  // No vision paths are named and their default files do not exist yet, so the text model alone
  // decides the number of layers.
  write_text(config_path, R"({"model_path": "~/m/text.gguf"})");
  ::testing::internal::CaptureStdout();
  kavrel::detect_and_set_device(config_path, [] {
    return std::optional<GpuInfo>(GpuInfo{"Card", 3.0, "Vulkan"});
  });
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Detected: Card (3.0 GB VRAM) \u2192 using GPU via Vulkan (32 layers)\n");
  EXPECT_EQ(kavrel::Config::parse(read_text(config_path))["gpu_layers"], 32);

  // Default model paths when the file names none: the vision pair under the
  // data directory now joins the calculation.
  GgufWriter()
      .model("phi3", 32)
      .write(home.data_dir() / "models/Phi-4-mini-instruct-Q4_K_M.gguf", 2'490'000'000ULL);
  GgufWriter().model("qwen2", 28).write(home.data_dir() / "models/ggml-model-Q4_K_M.gguf", 4'680'000'000ULL);
  GgufWriter::write_bytes(home.data_dir() / "models/mmproj-model-f16.gguf", "x");
  // Growing the one-byte file gives it a realistic size without writing a gigabyte of data.
  fs::resize_file(home.data_dir() / "models/mmproj-model-f16.gguf", 1'040'000'000ULL);
  // Drops the keys saved by the first run. With use_gpu and version 4 still in the file, the next
  // call would return without probing and print nothing.
  write_text(config_path, "{}");
  ::testing::internal::CaptureStdout();
  kavrel::detect_and_set_device(config_path, [] {
    return std::optional<GpuInfo>(GpuInfo{"Card", 8.0, "CUDA"});
  });
  // 22 is below the layer counts of both models, 32 and 28. The text model's 2.49 GB alone would
  // fit on this card whole, so the lower number shows that the vision files take their share.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Detected: Card (8.0 GB VRAM) \u2192 using GPU via CUDA (22 layers)\n");
}

TEST(DeviceDetection, WriteFailurePropagates) {
  kavrel::test::TempHome home;
  // The configuration directory cannot be created: a file is in its way.
  write_text(home.root() / "blocked", "");
  ::testing::internal::CaptureStdout();
  // A failed write reaches the caller, whereas an unparseable file is only logged. The macro
  // catches the exception, so the capture is still ended below; GoogleTest allows only one capture
  // of standard output at a time.
  EXPECT_ANY_THROW(kavrel::detect_and_set_device(home.root() / "blocked/config.json",
                                                 [] { return std::optional<GpuInfo>(); }));
  ::testing::internal::GetCapturedStdout();
}

// ------------------------------------------------------------------ clearing --

TEST(ClearDetection, RemovesTheThreeKeysAndTheNextDetectionDecidesAfresh) {
  kavrel::test::TempHome home;
  const fs::path config_path = home.config_dir() / "config.json";
  write_text(config_path,
             R"({"use_gpu": false, "a": 1, "gpu_layers": 9, "gpu_detection_version": 4, "b": 2})");
  kavrel::_clear_gpu_detection(config_path);
  const auto cleared = kavrel::Config::parse(read_text(config_path));
  // The user's own keys survive in their order, although the removed ones stood before, between
  // and after them.
  EXPECT_THAT(keys_of(cleared), ElementsAre("a", "b"));

  ::testing::internal::CaptureStdout();
  // Had use_gpu: false survived the clearing, this call would never probe and would print nothing.
  kavrel::detect_and_set_device(config_path, [] { return std::optional<GpuInfo>(kBigGpu); });
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Detected: Fake RTX (8.0 GB VRAM) \u2192 using GPU via Vulkan (0 layers)\n");
}

TEST(ClearDetection, IgnoresMissingAndUnreadableFiles) {
  kavrel::test::TempHome home;
  const fs::path config_path = home.config_dir() / "config.json";
  // With no file there is nothing to clear, and none may be created.
  kavrel::_clear_gpu_detection(config_path);
  EXPECT_FALSE(fs::exists(config_path));
  write_text(config_path, "{not json");
  kavrel::_clear_gpu_detection(config_path);
  // Text that cannot be parsed stays byte for byte, so that the user can still repair it by hand.
  EXPECT_EQ(read_text(config_path), "{not json");
}
