// Forced into the compilation of llama.cpp's Vulkan backend (cmake/Llama.cmake). The backend
// always chains a VK_EXT_layer_settings structure into its instance, for the validation layer;
// Debian 12's Vulkan headers (1.3.239) predate that extension. Declared here from the Vulkan
// registry, in C and in the C++ bindings' form, only when the headers lack it; the structure is
// passed by address only, so its layout is all that has to match.
#pragma once

#include <vulkan/vulkan_core.h>

#if !defined(VK_EXT_layer_settings)

#include <cstdint>
#include <vector>

#define KAVREL_VK_STRUCTURE_TYPE_LAYER_SETTINGS_CREATE_INFO_EXT static_cast<VkStructureType>(1000496000)

namespace vk {

enum class LayerSettingTypeEXT : int32_t {
  eBool32 = 0,
  eInt32 = 1,
  eInt64 = 2,
  eUint32 = 3,
  eUint64 = 4,
  eFloat32 = 5,
  eFloat64 = 6,
  eString = 7,
};

struct LayerSettingEXT {
  const char* pLayerName = nullptr;
  const char* pSettingName = nullptr;
  LayerSettingTypeEXT type = LayerSettingTypeEXT::eBool32;
  uint32_t valueCount = 0;
  const void* pValues = nullptr;
};

struct LayerSettingsCreateInfoEXT {
  explicit LayerSettingsCreateInfoEXT(const std::vector<LayerSettingEXT>& settings,
                                      const void* next = nullptr)
      : pNext(next), settingCount(static_cast<uint32_t>(settings.size())), pSettings(settings.data()) {}

  VkStructureType sType = KAVREL_VK_STRUCTURE_TYPE_LAYER_SETTINGS_CREATE_INFO_EXT;
  const void* pNext = nullptr;
  uint32_t settingCount = 0;
  const LayerSettingEXT* pSettings = nullptr;
};

}  // namespace vk

#endif
