#pragma once
// The Vulkan loader as llama.cpp's Vulkan backend sees it: opened at run time
// rather than linked, so that a program built with the backend starts on a
// machine without libvulkan.so.1 and simply finds no Vulkan device there.
//
// vulkan_loader.cpp defines the four loader functions the backend calls by
// name (vkGetInstanceProcAddr, vkGetDeviceProcAddr,
// vkGetPhysicalDeviceFeatures2, vkCmdCopyBuffer; it asks every other entry
// point of the first two) and forwards them to the system loader. Without a
// loader the global entry points it hands out report
// VK_ERROR_INITIALIZATION_FAILED, which the backend takes as "no Vulkan".
// Linked only into builds configured with KAVREL_WITH_VULKAN.

namespace kavrel {

// Whether the system loader could be opened (opened once, on first use; kept
// open for the life of the process).
bool vulkan_loader_present();

}  // namespace kavrel
