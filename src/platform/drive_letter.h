#pragma once
// One spelling of a path's drive, for everything that compares paths or
// stores them: Windows takes "c:\x" and "C:\x" for one folder.

#include <filesystem>

namespace kavrel::platform {

// The path with its drive letter in upper case ("c:\x" becomes "C:\x").
// Linux, without drives, returns the path as it is.
std::filesystem::path with_upper_drive_letter(const std::filesystem::path& path);

}  // namespace kavrel::platform
