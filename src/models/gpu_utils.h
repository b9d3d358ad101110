#pragma once
// GPU probing and layer-offload sizing, shared by the start-up device
// detection of the service and the tagger's automatic layer count, so that
// both reach the same number for the same machine and model files.
//
// Errors: every function here "never fails" towards its caller (probe and
// header failures give an absent result or 0 and are logged at debug level),
// except detect_and_set_device(), which lets a failure to write config.json
// reach the service start-up. Nothing is cached: each call probes again.
// Threads: all of it runs on whichever thread calls it; no shared state.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store/device_setting.h"  // GPU_DETECTION_VERSION

namespace kavrel {

// GPUs with less total memory (GiB) are not used.
inline constexpr double GPU_MIN_VRAM_GB = 3.0;

namespace gpu_sizing {
// GiB reserved for the vision projector's compute buffers.
inline constexpr double CLIP_COMPUTE_OVERHEAD_GB = 0.15;
// GiB reserved per resident model (key-value cache and compute buffers).
inline constexpr double MODEL_RUNTIME_OVERHEAD_GB = 0.75;
// GiB kept free in any case.
inline constexpr double SAFETY_MARGIN_GB = 0.25;
// Layer count when sizing is impossible.
inline constexpr int FALLBACK_LAYERS = 0;
inline constexpr double GIB = 1073741824.0;
}  // namespace gpu_sizing

// Result of detect_gpu(). The backend label ("Metal", "CUDA" or "Vulkan")
// only names, in the printed summary, which llama.cpp backend should run the
// models; it selects nothing.
struct GpuInfo {
  std::string name;
  double vram_gb = 0.0;  // total capacity, not free memory
  std::string backend;
};

struct VulkanDevice {
  std::string name;
  double vram_gb = 0.0;
};

// One physical device as the Vulkan probe sees it; exposed so that the
// choice among several devices can be checked without a GPU.
struct GpuCandidate {
  enum class Kind { discrete, integrated, other };
  std::string name;
  Kind kind = Kind::other;
  std::uint64_t device_local_bytes = 0;  // largest device-local heap
};

// Discrete before integrated, then strictly larger memory, then the earlier
// one; other kinds (software renderers, virtual GPUs) never qualify.
std::optional<VulkanDevice> pick_best_device(const std::vector<GpuCandidate>& candidates);

// Every physical device the Vulkan loader reports, software ones included.
// The loader is opened at run time; when it is missing or fails the list is
// empty without any message. `loader` exists for tests.
extern const char* const kSystemVulkanLoader;  // libvulkan.so.1, vulkan-1.dll
std::vector<GpuCandidate> vulkan_devices(const char* loader = kSystemVulkanLoader);
// The best of vulkan_devices() by pick_best_device().
std::optional<VulkanDevice> best_vulkan_device(const char* loader = kSystemVulkanLoader);
// Always false off Windows.
bool nvidia_driver_present();
// Only meaningful on macOS on Apple Silicon; absent elsewhere.
std::optional<double> apple_silicon_vram_gb();
std::optional<GpuInfo> detect_gpu();

// A probe that replaces detect_gpu() (tests, other callers).
using GpuProbe = std::function<std::optional<GpuInfo>()>;

struct GgufSizing {
  std::int64_t layers = 0;        // `{architecture}.block_count`, above 0
  std::uintmax_t file_bytes = 0;  // size of the whole file
};

// Reads only the key/value block of a GGUF file (versions 1 to 3). Absent
// when the file is missing or the layer count cannot be read. Allocation and
// work stay bounded by the file's real size whatever the header claims.
std::optional<GgufSizing> gguf_layer_and_size(const std::filesystem::path& model_path);

// Number of layers (0 .. the smaller model's layer count) that fit on a GPU
// with `vram_gb` GiB when the text model and, if readable, the vision model
// with its projector are resident together with one shared layer count.
int auto_calc_gpu_layers(double vram_gb, const std::filesystem::path& text_model_path,
                         const std::optional<std::filesystem::path>& vision_model_path = std::nullopt,
                         const std::optional<std::filesystem::path>& vision_projector_path = std::nullopt);

// Leading "~" becomes the home directory; a relative result is joined to
// `data_dir`, as the configuration store does for the same keys.
std::filesystem::path resolve_model_path(const std::string& raw_value, const std::filesystem::path& data_dir);

// Start-up detection: decides `use_gpu` and `gpu_layers` once per rule
// version and writes them, with `gpu_detection_version`, into the raw
// config.json (key order and unknown keys kept, no validation). Prints its
// one summary line on standard output when it actually runs. A config.json
// that exists but cannot be read or parsed is never rewritten. Throws when
// writing the file fails.
void detect_and_set_device(const std::filesystem::path& config_path, const GpuProbe& probe = detect_gpu);

// Removes the three detection keys so that the next detection decides
// afresh (`--redetect`). Ignores every failure.
void _clear_gpu_detection(const std::filesystem::path& config_path) noexcept;

}  // namespace kavrel
