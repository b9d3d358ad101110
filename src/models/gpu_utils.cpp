/*
 * Decides at start-up whether models run on the GPU and with how many layers, and records the
 * answer in the configuration file. The device comes from Vulkan, loaded at run time, or on Apple
 * Silicon from the machine's memory size. Layer counts come from the metadata at the head of the
 * GGUF files, read by GgufReader; auto_calc_gpu_layers divides the free memory by the size of a
 * layer. detect_and_set_device joins these steps around a probe given by the caller. Failed Vulkan
 * enumeration or GGUF parsing becomes an empty result, not an error for the caller.
 */
#include "models/gpu_utils.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <variant>

#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/atomic_file.h"
#include "platform/shared_library.h"
#include "platform/text_paths.h"
#include "store/config_loader.h"

#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif

namespace kavrel {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- probing --

std::optional<VulkanDevice> pick_best_device(const std::vector<GpuCandidate>& candidates) {
  // Ranks by kind first and by memory second: a discrete card with 4 GiB beats an integrated one
  // with 16, and of two discrete cards with 8 and 12 GiB the second wins. On a full tie the
  // earlier one stays.
  const GpuCandidate* best = nullptr;
  int best_priority = 0;
  for (const auto& device : candidates) {
    int priority;
    switch (device.kind) {
      case GpuCandidate::Kind::discrete:
        priority = 0;
        break;
      case GpuCandidate::Kind::integrated:
        priority = 1;
        break;
      default:
        // Other kinds are never chosen, even when nothing else is present; the result is then
        // empty.
        continue;
    }
    if (!best || priority < best_priority ||
        (priority == best_priority && device.device_local_bytes > best->device_local_bytes)) {
      best = &device;
      best_priority = priority;
    }
  }
  if (!best) return std::nullopt;
  return VulkanDevice{best->name, static_cast<double>(best->device_local_bytes) / gpu_sizing::GIB};
}

namespace {

// A missing function ends the whole enumeration by exception, which vulkan_devices turns into an
// empty list.
template <typename Fn>
Fn instance_proc(PFN_vkGetInstanceProcAddr get_proc, VkInstance instance, const char* name) {
  auto fn = reinterpret_cast<Fn>(get_proc(instance, name));
  if (!fn) throw std::runtime_error(std::string("missing Vulkan entry point ") + name);
  return fn;
}

// Every Vulkan call goes through pointers obtained from `get_proc`, since VK_NO_PROTOTYPES leaves
// no functions to link against. The program can therefore start on machines without Vulkan.
std::vector<GpuCandidate> enumerate_vulkan_devices(PFN_vkGetInstanceProcAddr get_proc) {
  // Creating an instance is a global command and is looked up with a null handle; the later
  // functions need the instance itself.
  auto create_instance = instance_proc<PFN_vkCreateInstance>(get_proc, VK_NULL_HANDLE, "vkCreateInstance");

  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pApplicationName = "kavrel-gpu-probe";
  app.applicationVersion = VK_MAKE_VERSION(1, 0, 0);
  app.pEngineName = "none";
  app.engineVersion = VK_MAKE_VERSION(1, 0, 0);
  app.apiVersion = VK_API_VERSION_1_0;
  VkInstanceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  info.pApplicationInfo = &app;

  VkInstance instance = VK_NULL_HANDLE;
  if (VkResult rc = create_instance(&info, nullptr, &instance); rc != VK_SUCCESS) {
    throw std::runtime_error(fmt::format("vkCreateInstance returned {}", static_cast<int>(rc)));
  }
  // The instance must go whatever happens below; its destruction cannot fail.
  struct InstanceGuard {
    VkInstance instance;
    PFN_vkDestroyInstance destroy;
    ~InstanceGuard() {
      // The destroy function is fetched without instance_proc, because a throw before the guard
      // exists would leak the instance. It may therefore be null here.
      if (destroy) destroy(instance, nullptr);
    }
  } guard{instance, reinterpret_cast<PFN_vkDestroyInstance>(get_proc(instance, "vkDestroyInstance"))};

  auto enumerate =
      instance_proc<PFN_vkEnumeratePhysicalDevices>(get_proc, instance, "vkEnumeratePhysicalDevices");
  auto properties_of =
      instance_proc<PFN_vkGetPhysicalDeviceProperties>(get_proc, instance, "vkGetPhysicalDeviceProperties");
  auto memory_of = instance_proc<PFN_vkGetPhysicalDeviceMemoryProperties>(
      get_proc, instance, "vkGetPhysicalDeviceMemoryProperties");

  // The usual two calls: the first, without a buffer, only reports the count; the second fills a
  // buffer of that size.
  uint32_t count = 0;
  if (VkResult rc = enumerate(instance, &count, nullptr); rc != VK_SUCCESS) {
    throw std::runtime_error(fmt::format("vkEnumeratePhysicalDevices returned {}", static_cast<int>(rc)));
  }
  std::vector<VkPhysicalDevice> devices(count);
  if (count > 0) {
    VkResult rc = enumerate(instance, &count, devices.data());
    // VK_INCOMPLETE means that more devices exist than the buffer holds, for example one added
    // between the calls. Those returned are still valid.
    if (rc != VK_SUCCESS && rc != VK_INCOMPLETE) {
      throw std::runtime_error(fmt::format("vkEnumeratePhysicalDevices returned {}", static_cast<int>(rc)));
    }
    // The second call rewrites `count` with the number delivered, which can be smaller than
    // before; surplus null handles are dropped.
    devices.resize(count);
  }

  std::vector<GpuCandidate> candidates;
  for (VkPhysicalDevice device : devices) {
    VkPhysicalDeviceProperties props{};
    properties_of(device, &props);
    GpuCandidate candidate;
    // The length is bounded by the size of the array, so a name without a terminator is not read
    // past its end.
    candidate.name.assign(props.deviceName, strnlen(props.deviceName, VK_MAX_PHYSICAL_DEVICE_NAME_SIZE));
    candidate.kind = props.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU ? GpuCandidate::Kind::discrete
                     : props.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU
                         ? GpuCandidate::Kind::integrated
                         : GpuCandidate::Kind::other;
    // Memory is not queried for kinds that pick_best_device skips anyway.
    if (candidate.kind != GpuCandidate::Kind::other) {
      VkPhysicalDeviceMemoryProperties memory{};
      memory_of(device, &memory);
      const uint32_t heaps = std::min<uint32_t>(memory.memoryHeapCount, VK_MAX_MEMORY_HEAPS);
      for (uint32_t i = 0; i < heaps; ++i) {
        if (memory.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) {
          // Takes the largest device-local heap, not the sum: heaps of 8 GiB and 256 MiB give 8
          // GiB.
          candidate.device_local_bytes =
              std::max<uint64_t>(candidate.device_local_bytes, memory.memoryHeaps[i].size);
        }
      }
    }
    candidates.push_back(std::move(candidate));
  }
  return candidates;
}

}  // namespace

// Vulkan is optional, so a missing loader, a missing entry point and a failed call all give an
// empty list, the same as a machine without devices.
std::vector<GpuCandidate> vulkan_devices(const char* loader) {
  try {
    // Declared before the enumeration so that the library object outlives the pointers taken from
    // it and the destruction of the instance.
    platform::SharedLibrary vulkan(loader);
    if (!vulkan) return {};
    auto get_proc = reinterpret_cast<PFN_vkGetInstanceProcAddr>(vulkan.symbol("vkGetInstanceProcAddr"));
    if (!get_proc) return {};
    return enumerate_vulkan_devices(get_proc);
  } catch (const std::exception& e) {
    spdlog::debug("Vulkan device enumeration failed: {}", e.what());
    return {};
  }
}

std::optional<VulkanDevice> best_vulkan_device(const char* loader) {
  return pick_best_device(vulkan_devices(loader));
}

std::optional<double> apple_silicon_vram_gb() {
#if defined(__APPLE__)
  // sysctlbyname answers at once, so the 5-second bound of a child process
  // is not needed here.
  uint64_t bytes = 0;
  size_t size = sizeof(bytes);
  if (sysctlbyname("hw.memsize", &bytes, &size, nullptr, 0) != 0) {
    spdlog::debug("Apple Silicon memory detection failed: {}", std::strerror(errno));
    return std::nullopt;
  }
  // This is the machine's whole memory, not the part that is free for the GPU.
  return static_cast<double>(bytes) / gpu_sizing::GIB;
#else
  return std::nullopt;
#endif
}

std::optional<GpuInfo> detect_gpu() {
#if defined(__APPLE__) && defined(__aarch64__)
  // The GPU shares the machine's memory; Vulkan is not tried on this platform.
  auto memory = apple_silicon_vram_gb();
  if (!memory) return std::nullopt;
  return GpuInfo{"Apple Silicon", *memory, "Metal"};
#else
  auto device = best_vulkan_device();
  if (!device) return std::nullopt;
  // The driver check changes only the reported backend name; name and memory come from the Vulkan
  // device either way.
  return GpuInfo{device->name, device->vram_gb, nvidia_driver_present() ? "CUDA" : "Vulkan"};
#endif
}

// ------------------------------------------------------------ GGUF header --

namespace {

// Nested arrays deeper than this are not found in real models; the bound
// keeps a hostile file from exhausting the stack.
constexpr int MAX_ARRAY_DEPTH = 16;
// Metadata strings that are kept (keys and text values); the architecture
// name is short, and a chat template is a few kilobytes.
constexpr std::uint64_t MAX_KEPT_STRING = 16u << 20;

// These numbers are the type codes stored in the file, so they must not be renumbered.
enum GgufType : std::uint32_t {
  T_U8 = 0,
  T_I8 = 1,
  T_U16 = 2,
  T_I16 = 3,
  T_U32 = 4,
  T_I32 = 5,
  T_F32 = 6,
  T_BOOL = 7,
  T_STRING = 8,
  T_ARRAY = 9,
  T_U64 = 10,
  T_I64 = 11,
  T_F64 = 12,
};

// Returns 0 for strings, arrays and unknown codes. skip_array relies on this to tell elements it
// can skip in one step from those it has to walk through.
std::uint64_t fixed_width(std::uint32_t type) {
  switch (type) {
    case T_U8:
    case T_I8:
    case T_BOOL:
      return 1;
    case T_U16:
    case T_I16:
      return 2;
    case T_U32:
    case T_I32:
    case T_F32:
      return 4;
    case T_U64:
    case T_I64:
    case T_F64:
      return 8;
    default:
      return 0;
  }
}

// Stands for an array that was present but whose elements were skipped, so a lookup can tell it
// from a missing key.
struct ArrayValue {};
using GgufValue = std::variant<std::int64_t, std::uint64_t, double, bool, std::string, ArrayValue>;

// Replaces every byte that does not start a well-formed UTF-8 sequence by U+FFFD.
std::string sanitize_utf8(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const size_t n = in.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    size_t len = 0;
    // Limits for the second byte, narrowed below for four lead bytes: E0 and F0 to reject overlong
    // forms, ED to reject surrogates, F4 to stay within U+10FFFF. ED A0 80 therefore fails,
    // because A0 is above 9F.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // A length of 0 marks a byte that cannot start a sequence, such as 80 or C0. A sequence cut
    // off by the end of the string fails here too, before any byte beyond it is read.
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      unsigned char cc = s[i + k];
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      ok = cc >= l && cc <= h;
    }
    if (ok) {
      out.append(in, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Advances one byte only, so a valid character right after a broken one is kept. A lone E2
      // 82 at the end gives two replacement characters.
      ++i;
    }
  }
  return out;
}

// Reads forwards only and keeps `pos_` at or below `size_`, which lets remaining() subtract
// without wrapping. Anything that consumes bytes has to go through read_exact or skip, or the
// bounds checks no longer match the stream.
class GgufReader {
 public:
  GgufReader(const fs::path& path, std::uintmax_t file_size) : in_(path, std::ios::binary), size_(file_size) {
    if (!in_) throw std::runtime_error("cannot open file");
  }

  void read_exact(void* out, std::uint64_t n) {
    // Compared with the bytes left instead of adding to `pos_`, because a huge `n` from the file
    // could overflow the sum.
    if (n > remaining()) throw std::runtime_error("unexpected end of file");
    in_.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
    if (!in_) throw std::runtime_error("unexpected end of file");
    pos_ += n;
  }
  void skip(std::uint64_t n) {
    if (n > remaining()) throw std::runtime_error("unexpected end of file");
    // Vocabulary arrays hold hundreds of thousands of short strings: skipping
    // those through the stream's buffer avoids a system call for each.
    if (n <= 4096) {
      in_.ignore(static_cast<std::streamsize>(n));
    } else {
      in_.seekg(static_cast<std::streamoff>(n), std::ios::cur);
    }
    if (!in_) throw std::runtime_error("unexpected end of file");
    pos_ += n;
  }
  template <typename T>
  T read() {
    std::array<unsigned char, sizeof(T)> bytes;
    read_exact(bytes.data(), sizeof(T));
    std::uint64_t raw = 0;
    // Builds the number from little-endian bytes, whatever the byte order of the machine: 10 01 00
    // 00 becomes 0x110, which is 272.
    for (size_t i = 0; i < sizeof(T); ++i) raw |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    T value;
    if constexpr (sizeof(T) == 8) {
      std::memcpy(&value, &raw, 8);
    } else {
      // Narrowed to an unsigned type of the same width before copying, so memcpy takes the right
      // bytes on any machine and the bits of signed and float values are preserved.
      auto narrow =
          static_cast<std::conditional_t<sizeof(T) == 4, std::uint32_t,
                                         std::conditional_t<sizeof(T) == 2, std::uint16_t, std::uint8_t>>>(
              raw);
      std::memcpy(&value, &narrow, sizeof(T));
    }
    return value;
  }

  std::string read_string() {
    const auto len = read<std::uint64_t>();
    // A length beyond the bytes left is a lie; refuse before allocating.
    if (len > remaining()) throw std::runtime_error("unexpected end of file");
    // Applies to strings that are kept; skipped ones need no such limit because they take no
    // memory.
    if (len > MAX_KEPT_STRING) throw std::runtime_error("metadata string too long");
    std::string s(static_cast<size_t>(len), '\0');
    read_exact(s.data(), len);
    return sanitize_utf8(s);
  }
  // The length prefix is read first, then that many bytes are passed over; skip() rejects a length
  // beyond the end of the file.
  void skip_string() { skip(read<std::uint64_t>()); }

  // Widens the small types so that callers handle only a few alternatives. The reader stands just
  // behind the value afterwards, also for arrays, which keeps the next key aligned. An unknown
  // type has an unknown length and must end the parse.
  GgufValue read_value(std::uint32_t type, int depth) {
    switch (type) {
      case T_U8:
        return static_cast<std::uint64_t>(read<std::uint8_t>());
      case T_I8:
        return static_cast<std::int64_t>(read<std::int8_t>());
      case T_U16:
        return static_cast<std::uint64_t>(read<std::uint16_t>());
      case T_I16:
        return static_cast<std::int64_t>(read<std::int16_t>());
      case T_U32:
        return static_cast<std::uint64_t>(read<std::uint32_t>());
      case T_I32:
        return static_cast<std::int64_t>(read<std::int32_t>());
      case T_F32:
        return static_cast<double>(read<float>());
      case T_BOOL:
        return read<std::uint8_t>() != 0;
      case T_STRING:
        return read_string();
      case T_ARRAY:
        skip_array(depth + 1);
        return ArrayValue{};
      case T_U64:
        return read<std::uint64_t>();
      case T_I64:
        return read<std::int64_t>();
      case T_F64:
        return read<double>();
      default:
        throw std::runtime_error(fmt::format("unknown value type {}", type));
    }
  }

  // Array elements are never kept. Every element consumes at least one byte
  // of the file, so a hostile count ends at the file's end, not in a long loop.
  void skip_array(int depth) {
    // A metadata array starts at depth 1, so 16 levels are accepted and the seventeenth throws.
    if (depth > MAX_ARRAY_DEPTH) throw std::runtime_error("arrays nested too deeply");
    const auto element_type = read<std::uint32_t>();
    const auto count = read<std::uint64_t>();
    if (std::uint64_t width = fixed_width(element_type)) {
      // Dividing instead of multiplying avoids overflow, and it also guarantees that the product
      // on the next line fits.
      if (count > remaining() / width) throw std::runtime_error("unexpected end of file");
      skip(count * width);
      return;
    }
    if (element_type != T_STRING && element_type != T_ARRAY) {
      throw std::runtime_error(fmt::format("unknown value type {}", element_type));
    }
    // The least an element can occupy: a string has an 8-byte length, a nested array a 4-byte type
    // and an 8-byte count. With 120 bytes left, at most 15 strings or 10 arrays are possible.
    const std::uint64_t min_element = element_type == T_STRING ? 8 : 12;
    if (count > remaining() / min_element) throw std::runtime_error("unexpected end of file");
    for (std::uint64_t i = 0; i < count; ++i) {
      if (element_type == T_STRING) {
        skip_string();
      } else {
        skip_array(depth + 1);
      }
    }
  }

  std::uint64_t remaining() const { return size_ - pos_; }

 private:
  std::ifstream in_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
};

// Reads only the metadata pairs and stops before the tensor data, so the cost does not grow with
// the size of the weights. Any malformed part throws, and no partial map is returned.
std::map<std::string, GgufValue> read_gguf_metadata(const fs::path& path, std::uintmax_t file_size) {
  GgufReader reader(path, file_size);
  char magic[4] = {};
  // In a file shorter than 4 bytes the magic stays zero and fails the comparison, which gives the
  // "not a GGUF file" message.
  if (reader.remaining() >= 4) reader.read_exact(magic, 4);
  if (std::memcmp(magic, "GGUF", 4) != 0) throw std::runtime_error("not a GGUF file: " + platform::path_to_utf8(path));
  const auto version = reader.read<std::uint32_t>();
  std::uint64_t pair_count;
  if (version < 2) {
    reader.read<std::uint32_t>();  // tensor count
    pair_count = reader.read<std::uint32_t>();
  } else {
    reader.read<std::uint64_t>();
    pair_count = reader.read<std::uint64_t>();
  }
  // Each pair takes at least 13 bytes (key length, type, one value byte).
  if (pair_count > reader.remaining() / 13) throw std::runtime_error("unexpected end of file");
  std::map<std::string, GgufValue> pairs;
  for (std::uint64_t i = 0; i < pair_count; ++i) {
    std::string key = reader.read_string();
    const auto type = reader.read<std::uint32_t>();
    // If a key occurs twice, the later value replaces the earlier one.
    pairs[std::move(key)] = reader.read_value(type, 0);
  }
  return pairs;
}

// Accepts the count in whatever type the file used. The result can still be zero or negative;
// gguf_layer_and_size rejects those.
std::int64_t to_layer_count(const GgufValue& value) {
  return std::visit(
      [](const auto& v) -> std::int64_t {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::int64_t>) {
          return v;
        } else if constexpr (std::is_same_v<V, std::uint64_t>) {
          // Too large for a signed value, so it is held at the maximum instead of turning
          // negative.
          return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                     ? std::numeric_limits<std::int64_t>::max()
                     : static_cast<std::int64_t>(v);
        } else if constexpr (std::is_same_v<V, double>) {
          if (!std::isfinite(v)) throw std::runtime_error("block count is not a finite number");
          // The bound lies below 2^63, about 9.22e18, because converting a larger double would be
          // undefined. Fractions are cut off, so 32.7 gives 32.
          if (std::abs(v) >= 9.0e18) throw std::runtime_error("block count out of range");
          return static_cast<std::int64_t>(v);
        } else if constexpr (std::is_same_v<V, bool>) {
          return v ? 1 : 0;
        } else if constexpr (std::is_same_v<V, std::string>) {
          size_t used = 0;
          // stoll throws when there is no number or it does not fit. `used` marks where it
          // stopped: "32 " passes because only blanks follow, "32x" is refused.
          const std::int64_t n = std::stoll(v, &used);
          if (v.find_first_not_of(" \t\n\r", used) != std::string::npos) {
            throw std::runtime_error("block count is not an integer: " + v);
          }
          return n;
        } else {
          throw std::runtime_error("block count is an array");
        }
      },
      value);
}

}  // namespace

// Returns a result only with a positive layer count, so callers can divide by it without a test of
// their own. A missing file is silent; an unreadable one leaves a debug message.
std::optional<GgufSizing> gguf_layer_and_size(const fs::path& model_path) {
  std::error_code ec;
  if (!fs::exists(model_path, ec)) return std::nullopt;
  try {
    const std::uintmax_t size = fs::file_size(model_path);
    const auto pairs = read_gguf_metadata(model_path, size);
    std::int64_t layers = 0;
    auto arch = pairs.find("general.architecture");
    if (arch != pairs.end() && std::holds_alternative<std::string>(arch->second)) {
      // The block count is stored under the architecture's own name: with "llama" the key is
      // "llama.block_count".
      auto blocks = pairs.find(std::get<std::string>(arch->second) + ".block_count");
      if (blocks != pairs.end()) layers = to_layer_count(blocks->second);
    }
    if (layers <= 0) return std::nullopt;
    return GgufSizing{layers, size};
  } catch (const std::exception& e) {
    spdlog::debug("Could not read GGUF metadata from {}: {}", platform::path_to_utf8(model_path), e.what());
    return std::nullopt;
  }
}

// ---------------------------------------------------------- offload sizing --

int auto_calc_gpu_layers(double vram_gb, const fs::path& text_model_path,
                         const std::optional<fs::path>& vision_model_path,
                         const std::optional<fs::path>& vision_projector_path) {
  using namespace gpu_sizing;
  // Budget and layer sizes are in bytes and the reserves in GiB, so the reserves are converted
  // before they are subtracted.
  double budget = vram_gb * GIB;
  auto text = gguf_layer_and_size(text_model_path);
  if (!text) return FALLBACK_LAYERS;

  std::int64_t max_layers = text->layers;
  // Spreads the whole file evenly over the layers, as an estimate: 3.2 GB with 32 layers counts as
  // 100 MB each.
  double bytes_per_layer = static_cast<double>(text->file_bytes) / static_cast<double>(text->layers);
  double reserved_gb = SAFETY_MARGIN_GB + MODEL_RUNTIME_OVERHEAD_GB;

  if (vision_model_path) {
    // A vision file that cannot be read is left out, and the sizing continues for the text model
    // alone.
    if (auto vision = gguf_layer_and_size(*vision_model_path)) {
      bytes_per_layer += static_cast<double>(vision->file_bytes) / static_cast<double>(vision->layers);
      // One layer number serves both models, so it costs the sum of both layer sizes and cannot
      // exceed the smaller model. With 32 and 28 layers the limit is 28.
      max_layers = std::min(max_layers, vision->layers);
      reserved_gb += MODEL_RUNTIME_OVERHEAD_GB;
      std::error_code ec;
      if (vision_projector_path && fs::exists(*vision_projector_path, ec)) {
        const auto projector_bytes = fs::file_size(*vision_projector_path, ec);
        // The projector is charged in full instead of per layer.
        if (!ec) reserved_gb += static_cast<double>(projector_bytes) / GIB;
        reserved_gb += CLIP_COMPUTE_OVERHEAD_GB;
      }
    }
  }

  budget -= reserved_gb * GIB;
  // Without a positive, finite budget there is nothing to divide, and the fixed fallback is
  // returned instead of a computed count.
  if (bytes_per_layer <= 0 || budget <= 0 || !std::isfinite(budget)) return FALLBACK_LAYERS;
  // With 200 MB per layer pair, a remaining budget of 4 GB gives 20 layers. 10 GB would give 50,
  // which the clamp below lowers to the models' limit. A budget smaller than one layer gives 0.
  const double fitted = std::floor(budget / bytes_per_layer);
  // Also limited to the range of int, because a layer count from a file can be larger and the
  // final cast would be undefined.
  const double ceiling =
      static_cast<double>(std::min<std::int64_t>(max_layers, std::numeric_limits<int>::max()));
  return static_cast<int>(std::clamp(fitted, 0.0, ceiling));
}

// ------------------------------------------------------ start-up detection --

namespace {

fs::path home_dir() { return platform::home_directory(); }

// Result of reading config.json as it is on disk.
struct RawConfig {
  Config mapping = Config::object();
  bool writable = true;  // false when an existing file could not be read as a JSON object
  std::string error;
};

RawConfig read_raw_config(const fs::path& config_path) {
  RawConfig raw;
  std::error_code ec;
  // A missing file is the normal first start: an empty object that may be written. If the
  // existence check itself fails, the read below decides.
  if (!fs::exists(config_path, ec) && !ec) return raw;
  try {
    std::ifstream in(config_path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open file");
    std::stringstream text;
    text << in.rdbuf();
    Config parsed = Config::parse(text.str());
    if (!parsed.is_object()) throw std::runtime_error("top-level value is not an object");
    raw.mapping = std::move(parsed);
  } catch (const std::exception& e) {
    // The mapping stays empty here, so it must not be written back; callers have to test this flag
    // first.
    raw.writable = false;
    raw.error = e.what();
  }
  return raw;
}

void write_raw_config(const fs::path& config_path, const Config& mapping) {
  // On a first start this runs before the configuration store's own
  // bootstrap, which then finds the file and would not restrict the directory.
  if (config_path.has_parent_path() && !fs::exists(config_path.parent_path())) {
    fs::create_directories(config_path.parent_path());
    secure_dir(config_path.parent_path());
  }
  // Replaced as a whole, so a reader does not meet a half-written configuration.
  write_file_atomically(config_path, format_config_text(mapping));
}

// The defaults apply only when the key is absent. A value of another type in the user's file gives
// an empty string, not the default.
std::string model_path_value(const Config& raw, const Config& defaults, const char* key) {
  const Config& source = raw.contains(key) ? raw : defaults;
  const auto& value = source.contains(key) ? source.at(key) : Config();
  return value.is_string() ? value.get<std::string>() : std::string();
}

}  // namespace

// Expands only "~" and a leading "~/"; a form such as "~name" is treated as an ordinary relative
// name. Relative results are placed under `data_dir`.
fs::path resolve_model_path(const std::string& raw_value, const fs::path& data_dir) {
  fs::path path = platform::path_from_utf8(raw_value);
  if (raw_value == "~") {
    path = home_dir();
  } else if (raw_value.rfind("~/", 0) == 0) {
    path = home_dir() / platform::path_from_utf8(raw_value.substr(2));
  }
  return path.is_absolute() ? path : data_dir / path;
}

// Works on the file's own content instead of the loaded configuration, so defaults are not written
// into the user's file. Only the three detection keys are changed, and the file is replaced once,
// at the end.
void detect_and_set_device(const fs::path& config_path, const GpuProbe& probe) {
  RawConfig raw = read_raw_config(config_path);
  Config& config = raw.mapping;

  // Leaves before the probe, so a settled configuration costs no device enumeration, prints
  // nothing and is not rewritten.
  if (device_detection_settled(std::as_const(config))) return;
  const bool has_use_gpu = config.contains("use_gpu");
  // The type is tested before get<bool>(), which would throw on a value such as "yes".
  const bool explicitly_true = has_use_gpu && config["use_gpu"].is_boolean() && config["use_gpu"].get<bool>();

  bool use = false;
  int layers = 0;
  std::string summary = "No compatible GPU detected";
  // An empty probe function is treated like a machine without a GPU.
  if (auto gpu = probe ? probe() : std::nullopt) {
    if (gpu->vram_gb >= GPU_MIN_VRAM_GB) {
      use = true;
      // Defaults are needed because the raw file may not name any model paths, and the sizing has
      // to look at the files that would be used.
      const Config defaults = get_default_config();
      const fs::path data_dir = get_user_data_dir();
      auto resolved = [&](const char* key) {
        return resolve_model_path(model_path_value(config, defaults, key), data_dir);
      };
      layers = auto_calc_gpu_layers(gpu->vram_gb, resolved("model_path"), resolved("vision_model_path"),
                                    resolved("vision_projector_path"));
      summary = fmt::format("Detected: {} ({:.1f} GB VRAM) \u2192 using GPU via {} ({} layers)", gpu->name,
                            gpu->vram_gb, gpu->backend, layers);
    } else {
      summary = fmt::format(
          "Detected: {} ({:.1f} GB VRAM) \u2192 using CPU (insufficient VRAM, 3 GB minimum required)",
          gpu->name, gpu->vram_gb);
    }
  }

  // A user who set use_gpu to true keeps it, along with their own gpu_layers, as long as the GPU
  // qualifies. Otherwise only use_gpu is switched off, with a message.
  if (explicitly_true) {
    if (!use) {
      std::cout << "use_gpu was true, but reverting to CPU \u2014 " << summary << std::endl;
      config["use_gpu"] = false;
    }
  } else {
    std::cout << summary << std::endl;
    config["use_gpu"] = use;
    config["gpu_layers"] = layers;
  }
  // Recorded for the CPU result as well, so the stored answer carries the version of the detection
  // that produced it.
  config["gpu_detection_version"] = GPU_DETECTION_VERSION;

  if (!raw.writable) {
    // Replacing the user's file by one holding only our three keys would
    // lose every other setting; the detection simply runs again next time.
    spdlog::warn("Could not read {} ({}); the GPU detection result was not saved", platform::path_to_utf8(config_path),
                 raw.error);
    return;
  }
  write_raw_config(config_path, config);
}

// Removes the stored result so that detection can decide afresh. It is best effort: a failure is
// swallowed and leaves the old result in place.
void _clear_gpu_detection(const fs::path& config_path) noexcept {
  try {
    if (!fs::exists(config_path)) return;
    RawConfig raw = read_raw_config(config_path);
    // The mapping of an unreadable file is empty, and writing it would erase the user's settings.
    if (!raw.writable) return;
    for (const char* key : {"use_gpu", "gpu_layers", "gpu_detection_version"}) raw.mapping.erase(key);
    write_raw_config(config_path, raw.mapping);
  } catch (...) {
  }
}

}  // namespace kavrel
