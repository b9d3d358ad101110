#include "platform/locations.h"

#include "platform/text_paths.h"

namespace kavrel::platform {

namespace fs = std::filesystem;

fs::path config_home() {
  if (auto appdata = environment_value("APPDATA"); appdata && !appdata->empty()) return path_from_utf8(*appdata);
  return home_directory() / L"AppData" / L"Roaming";
}

// Roaming too: the index and the models sit beside config.json.
fs::path data_home() { return config_home(); }

}  // namespace kavrel::platform
