#include "models/gpu_utils.h"

namespace kavrel {

const char* const kSystemVulkanLoader = "libvulkan.so.1";

// CUDA is not offered on Linux: Vulkan serves every vendor's GPU there.
bool nvidia_driver_present() { return false; }

}  // namespace kavrel
