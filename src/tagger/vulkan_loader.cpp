#include "tagger/vulkan_loader.h"

#include <dlfcn.h>

#include <cstring>

#include <vulkan/vulkan_core.h>

namespace kavrel {

namespace {

// The system loader's exported functions the backend calls by name. Opened
// once and never closed: the backend keeps the function pointers it was given
// until the process ends.
struct SystemLoader {
  PFN_vkGetInstanceProcAddr get_instance_proc = nullptr;
  PFN_vkGetDeviceProcAddr get_device_proc = nullptr;
  PFN_vkGetPhysicalDeviceFeatures2 physical_device_features2 = nullptr;
  PFN_vkCmdCopyBuffer cmd_copy_buffer = nullptr;
};

const SystemLoader& system_loader() {
  static const SystemLoader loader = [] {
    SystemLoader l;
    void* handle = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!handle) return l;
    l.get_instance_proc = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(handle, "vkGetInstanceProcAddr"));
    l.get_device_proc = reinterpret_cast<PFN_vkGetDeviceProcAddr>(dlsym(handle, "vkGetDeviceProcAddr"));
    l.physical_device_features2 =
        reinterpret_cast<PFN_vkGetPhysicalDeviceFeatures2>(dlsym(handle, "vkGetPhysicalDeviceFeatures2"));
    l.cmd_copy_buffer = reinterpret_cast<PFN_vkCmdCopyBuffer>(dlsym(handle, "vkCmdCopyBuffer"));
    // All or nothing: a loader without one of them is as good as none.
    if (!l.get_instance_proc || !l.get_device_proc || !l.physical_device_features2 || !l.cmd_copy_buffer)
      l = {};
    return l;
  }();
  return loader;
}

VKAPI_ATTR VkResult VKAPI_CALL no_instance_version(uint32_t*) { return VK_ERROR_INITIALIZATION_FAILED; }
VKAPI_ATTR VkResult VKAPI_CALL no_instance_extensions(const char*, uint32_t*, VkExtensionProperties*) {
  return VK_ERROR_INITIALIZATION_FAILED;
}
VKAPI_ATTR VkResult VKAPI_CALL no_instance_layers(uint32_t*, VkLayerProperties*) {
  return VK_ERROR_INITIALIZATION_FAILED;
}
VKAPI_ATTR VkResult VKAPI_CALL no_instance(const VkInstanceCreateInfo*, const VkAllocationCallbacks*,
                                           VkInstance*) {
  return VK_ERROR_INITIALIZATION_FAILED;
}

// The global commands, the only ones callable before an instance exists:
// each fails, so nothing can get as far as an instance-level call.
PFN_vkVoidFunction absent_loader_proc(const char* name) {
  if (std::strcmp(name, "vkEnumerateInstanceVersion") == 0)
    return reinterpret_cast<PFN_vkVoidFunction>(&no_instance_version);
  if (std::strcmp(name, "vkEnumerateInstanceExtensionProperties") == 0)
    return reinterpret_cast<PFN_vkVoidFunction>(&no_instance_extensions);
  if (std::strcmp(name, "vkEnumerateInstanceLayerProperties") == 0)
    return reinterpret_cast<PFN_vkVoidFunction>(&no_instance_layers);
  if (std::strcmp(name, "vkCreateInstance") == 0) return reinterpret_cast<PFN_vkVoidFunction>(&no_instance);
  return nullptr;
}

}  // namespace

bool vulkan_loader_present() { return system_loader().get_instance_proc != nullptr; }

}  // namespace kavrel

// Without a loader no instance is ever created, so nothing reaches the
// functions below that need an instance, a device or a command buffer.
extern "C" {

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetInstanceProcAddr(VkInstance instance, const char* name) {
  if (auto get_proc = kavrel::system_loader().get_instance_proc) return get_proc(instance, name);
  return name ? kavrel::absent_loader_proc(name) : nullptr;
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetDeviceProcAddr(VkDevice device, const char* name) {
  if (auto get_proc = kavrel::system_loader().get_device_proc) return get_proc(device, name);
  return nullptr;
}

VKAPI_ATTR void VKAPI_CALL vkGetPhysicalDeviceFeatures2(VkPhysicalDevice device,
                                                        VkPhysicalDeviceFeatures2* features) {
  if (auto fn = kavrel::system_loader().physical_device_features2) fn(device, features);
}

VKAPI_ATTR void VKAPI_CALL vkCmdCopyBuffer(VkCommandBuffer commands, VkBuffer source, VkBuffer target,
                                           uint32_t count, const VkBufferCopy* regions) {
  if (auto fn = kavrel::system_loader().cmd_copy_buffer) fn(commands, source, target, count, regions);
}

}  // extern "C"
