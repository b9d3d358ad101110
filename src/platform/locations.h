#pragma once
// Where a user's configuration and data live by the system's convention; the
// program adds its own folder name below these.
//   Linux:   XDG_CONFIG_HOME or ~/.config,  XDG_DATA_HOME or ~/.local/share
//   Windows: APPDATA or <home>\AppData\Roaming for both
// A variable that is set but empty counts as unset.

#include <filesystem>

namespace kavrel::platform {

std::filesystem::path config_home();
std::filesystem::path data_home();

}  // namespace kavrel::platform
