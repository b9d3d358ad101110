// A stand-in for libvulkan.so.1: it exports vkGetInstanceProcAddr and
// reports the physical devices described by FAKE_VULKAN_DEVICES, so the
// probe's loading, calls and choice run for real without a GPU.
//
// FAKE_VULKAN_DEVICES: entries separated by ';', each
//   <kind>|<name>|<device-local MiB>|<host-visible MiB>
// with kind d (discrete), i (integrated), c (CPU), v (virtual).
// FAKE_VULKAN_FAIL_CREATE=1 makes vkCreateInstance fail.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

namespace {

// One parsed entry. The address of an element in g_devices serves as its VkPhysicalDevice handle.
struct Device {
  VkPhysicalDeviceType type;
  std::string name;
  VkDeviceSize local_bytes;
  VkDeviceSize host_bytes;
};

// Handles point into this vector, so it may change only when a new instance is created; handles
// from an earlier instance are then no longer valid.
std::vector<Device> g_devices;
int g_created = 0;
int g_destroyed = 0;
std::string g_app_name;
std::string g_engine_name;
uint32_t g_api_version = 0;
uint32_t g_layers = 0;
uint32_t g_extensions = 0;
// Only its address is used, as a non-null instance handle.
int g_instance_token;

std::vector<Device> parse_devices() {
  std::vector<Device> devices;
  const char* spec = std::getenv("FAKE_VULKAN_DEVICES");
  // With the variable unset, creating an instance still succeeds and zero devices are reported.
  if (!spec) return devices;
  std::stringstream entries(spec);
  std::string entry;
  while (std::getline(entries, entry, ';')) {
    std::stringstream fields(entry);
    std::string kind, name, local, host;
    std::getline(fields, kind, '|');
    std::getline(fields, name, '|');
    std::getline(fields, local, '|');
    std::getline(fields, host, '|');
    Device d;
    // Any letter other than d, i or c, or an empty kind, becomes a virtual GPU.
    d.type = kind == "d"   ? VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU
             : kind == "i" ? VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU
             : kind == "c" ? VK_PHYSICAL_DEVICE_TYPE_CPU
                           : VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU;
    d.name = name;
    // Shifting by 20 turns MiB into bytes: "8192" becomes 8589934592. An empty or left-out size
    // counts as 0, while text that is not a number makes stoull throw.
    d.local_bytes = std::stoull(local.empty() ? "0" : local) << 20;
    d.host_bytes = std::stoull(host.empty() ? "0" : host) << 20;
    devices.push_back(d);
  }
  return devices;
}

VKAPI_ATTR VkResult VKAPI_CALL create_instance(const VkInstanceCreateInfo* info, const VkAllocationCallbacks*,
                                               VkInstance* instance) {
  // Only the first character is looked at. The check comes before any state changes, so a refused
  // creation leaves the counters and recorded values as they were.
  if (const char* fail = std::getenv("FAKE_VULKAN_FAIL_CREATE"); fail && *fail == '1') {
    return VK_ERROR_INITIALIZATION_FAILED;
  }
  // The environment is read at each creation, so a test can describe other devices between two
  // probes without reloading the library.
  g_devices = parse_devices();
  // The text is copied because the caller's strings need not outlive the call. Both the
  // application info and its names may be null in Vulkan and are then recorded as empty.
  g_app_name = info->pApplicationInfo && info->pApplicationInfo->pApplicationName
                   ? info->pApplicationInfo->pApplicationName
                   : "";
  g_engine_name = info->pApplicationInfo && info->pApplicationInfo->pEngineName
                      ? info->pApplicationInfo->pEngineName
                      : "";
  g_api_version = info->pApplicationInfo ? info->pApplicationInfo->apiVersion : 0;
  g_layers = info->enabledLayerCount;
  g_extensions = info->enabledExtensionCount;
  ++g_created;
  *instance = reinterpret_cast<VkInstance>(&g_instance_token);
  return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL destroy_instance(VkInstance, const VkAllocationCallbacks*) { ++g_destroyed; }

// Follows Vulkan's two-call pattern: a null array asks for the count, and a second call fills the
// array. With three devices and room for two, it writes two handles, sets the count to 2 and
// returns VK_INCOMPLETE.
VKAPI_ATTR VkResult VKAPI_CALL enumerate_devices(VkInstance, uint32_t* count, VkPhysicalDevice* out) {
  if (!out) {
    *count = static_cast<uint32_t>(g_devices.size());
    return VK_SUCCESS;
  }
  const uint32_t n = std::min<uint32_t>(*count, static_cast<uint32_t>(g_devices.size()));
  for (uint32_t i = 0; i < n; ++i) out[i] = reinterpret_cast<VkPhysicalDevice>(&g_devices[i]);
  *count = n;
  return n < g_devices.size() ? VK_INCOMPLETE : VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL device_properties(VkPhysicalDevice device, VkPhysicalDeviceProperties* props) {
  // Undoes the cast in enumerate_devices, so only handles from there are valid here.
  const auto* d = reinterpret_cast<const Device*>(device);
  std::memset(props, 0, sizeof(*props));
  props->deviceType = d->type;
  // Copies at most one character less than the array holds; the zeroing above supplies the
  // terminator for a longer name.
  std::strncpy(props->deviceName, d->name.c_str(), VK_MAX_PHYSICAL_DEVICE_NAME_SIZE - 1);
}

VKAPI_ATTR void VKAPI_CALL memory_properties(VkPhysicalDevice device,
                                             VkPhysicalDeviceMemoryProperties* props) {
  const auto* d = reinterpret_cast<const Device*>(device);
  std::memset(props, 0, sizeof(*props));
  // The device-local heap comes second, so a probe that just takes the first heap reads the host
  // size instead.
  props->memoryHeapCount = 2;
  props->memoryHeaps[0].size = d->host_bytes;  // system memory seen by the GPU
  props->memoryHeaps[0].flags = 0;
  props->memoryHeaps[1].size = d->local_bytes;
  // A size of 0 also drops the flag, which describes a device with no device-local heap.
  props->memoryHeaps[1].flags = d->local_bytes ? VK_MEMORY_HEAP_DEVICE_LOCAL_BIT : 0;
}

}  // namespace

extern "C" {

// The instance is ignored, so instance-level functions resolve with a null handle too.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetInstanceProcAddr(VkInstance, const char* name) {
  const std::string n = name;
  if (n == "vkCreateInstance") return reinterpret_cast<PFN_vkVoidFunction>(&create_instance);
  if (n == "vkDestroyInstance") return reinterpret_cast<PFN_vkVoidFunction>(&destroy_instance);
  if (n == "vkEnumeratePhysicalDevices") return reinterpret_cast<PFN_vkVoidFunction>(&enumerate_devices);
  if (n == "vkGetPhysicalDeviceProperties") return reinterpret_cast<PFN_vkVoidFunction>(&device_properties);
  if (n == "vkGetPhysicalDeviceMemoryProperties")
    return reinterpret_cast<PFN_vkVoidFunction>(&memory_properties);
  // Any other function resolves to null; a probe that calls more of Vulkan needs its additions in
  // the list above.
  return nullptr;
}

// Read back by the test through its own handle on this library.
int fake_vulkan_created() { return g_created; }
// The counters are never reset, so they add up over all probes while the library stays loaded.
int fake_vulkan_destroyed() { return g_destroyed; }
// The pointer belongs to the global string and holds only until the next successful instance
// creation.
const char* fake_vulkan_app_name() { return g_app_name.c_str(); }
const char* fake_vulkan_engine_name() { return g_engine_name.c_str(); }
uint32_t fake_vulkan_api_version() { return g_api_version; }
uint32_t fake_vulkan_layers_and_extensions() { return g_layers + g_extensions; }
}
