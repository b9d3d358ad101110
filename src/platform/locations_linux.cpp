/*
 * Finds the configuration and data folders from the XDG variables, with defaults below the home
 * folder.
 */
#include "platform/locations.h"

#include "platform/text_paths.h"

namespace kavrel::platform {

namespace fs = std::filesystem;

namespace {

// The fallback is an argument, so home_directory() runs even when the variable is set.
fs::path variable_or(const char* name, const fs::path& fallback) {
  if (auto value = environment_value(name); value && !value->empty()) return *value;
  return fallback;
}

}  // namespace

fs::path config_home() { return variable_or("XDG_CONFIG_HOME", home_directory() / ".config"); }

fs::path data_home() { return variable_or("XDG_DATA_HOME", home_directory() / ".local" / "share"); }

}  // namespace kavrel::platform
