#include "models/gpu_utils.h"

#include "platform/shared_library.h"

namespace kavrel {

const char* const kSystemVulkanLoader = "vulkan-1.dll";

// NVIDIA's driver installs nvcuda.dll; it counts only when it also finds a device.
bool nvidia_driver_present() {
  const platform::SharedLibrary cuda("nvcuda.dll");
  using InitFn = int (*)(unsigned int);
  using CountFn = int (*)(int*);
  auto init = reinterpret_cast<InitFn>(cuda.symbol("cuInit"));
  auto count_devices = reinterpret_cast<CountFn>(cuda.symbol("cuDeviceGetCount"));
  if (!init || !count_devices || init(0) != 0) return false;
  int count = 0;
  return count_devices(&count) == 0 && count > 0;
}

}  // namespace kavrel
