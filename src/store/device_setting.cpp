/*
 * Reads config.json from disk and judges from its keys alone whether hardware detection still has
 * work to do; a file that cannot be opened or parsed answers false.
 */
#include "store/device_setting.h"

#include <fstream>
#include <sstream>

namespace kavrel {

bool device_detection_settled(const Config& on_disk) {
  if (!on_disk.contains("use_gpu")) return false;
  const auto& use_gpu = on_disk["use_gpu"];
  // An explicit false settles it under any version; true still needs a matching
  // gpu_detection_version.
  if (use_gpu.is_boolean() && !use_gpu.get<bool>()) return true;
  return on_disk.contains("gpu_detection_version") && on_disk["gpu_detection_version"].is_number() &&
         on_disk["gpu_detection_version"] == GPU_DETECTION_VERSION;
}

bool device_detection_settled(const std::filesystem::path& config_path) {
  std::ifstream in(config_path, std::ios::binary);
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  try {
    const Config parsed = Config::parse(text.str());
    return parsed.is_object() && device_detection_settled(parsed);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace kavrel
