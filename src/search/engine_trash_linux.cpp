#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "common/console.h"
#include "search/engine.h"

namespace fs = std::filesystem;

namespace kavrel {
namespace {

// The user's data directory as Qt's GenericDataLocation names it:
// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
fs::path generic_data_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && fs::path(xdg).is_absolute()) return xdg;
  const char* home = std::getenv("HOME");
  if (!home || !*home) return {};
  return fs::path(home) / ".local" / "share";
}

}  // namespace

// Apart from engine_desktop.cpp, which uses Qt: the constructor asks this, and
// kavrelcli, which searches with the engine, loads no Qt.
bool SearchEngine::trash_available() {
  static const bool available = [] {
    // The freedesktop home trash lives in the data directory; Qt moves files into it.
    const fs::path data_home = generic_data_dir();
    std::error_code ec;
    const fs::path trash = data_home / "Trash";
    const bool usable = !data_home.empty() && (fs::is_directory(trash / "files", ec) ||
                                                 fs::create_directories(trash / "files", ec) || !ec);
    if (!usable) {
      say("Warning: the desktop trash is not available - deleted files will be removed permanently.");
      say("To use the trash, make sure {} can be created (the freedesktop.org trash directory).", trash.string());
    }
    return usable;
  }();
  return available;
}

}  // namespace kavrel
