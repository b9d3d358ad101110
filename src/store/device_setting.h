#pragma once
// Whether the start-up device (GPU) detection has settled the configuration:
// the service probes the hardware and writes use_gpu, gpu_layers and
// gpu_detection_version into config.json once per version of its rules, and
// only reads them afterwards. The command line answers without the service
// only when the detection has nothing left to do.

#include <filesystem>

#include "store/config_loader.h"

namespace kavrel {

// Version of the detection rules; a configuration evaluated under another
// version is evaluated again once.
inline constexpr int GPU_DETECTION_VERSION = 4;

// True when the user's config.json as it is on disk (`on_disk`, a JSON
// object) turns the GPU off or was evaluated under the current rules.
bool device_detection_settled(const Config& on_disk);

// The same for the file at `config_path`; false when it is missing or is not
// a readable JSON object (the detection would run, and write or warn).
bool device_detection_settled(const std::filesystem::path& config_path);

}  // namespace kavrel
