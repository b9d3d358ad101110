#include "tagger/vulkan_loader.h"

#include <dlfcn.h>

#include <cstring>

#include <vulkan/vulkan_core.h>

namespace kavrel {

namespace {

PFN_vkGetInstanceProcAddr system_get_proc() {
  // Never closed: the backend keeps the function pointers it was given until
  // the process ends.
  static const PFN_vkGetInstanceProcAddr get_proc = []() -> PFN_vkGetInstanceProcAddr {
    void* handle = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!handle) return nullptr;
    return reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(handle, "vkGetInstanceProcAddr"));
  }();
  return get_proc;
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

bool vulkan_loader_present() { return system_get_proc() != nullptr; }

}  // namespace kavrel

extern "C" VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetInstanceProcAddr(VkInstance instance,
                                                                          const char* name) {
  if (auto get_proc = kavrel::system_get_proc()) return get_proc(instance, name);
  return name ? kavrel::absent_loader_proc(name) : nullptr;
}
