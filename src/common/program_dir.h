#pragma once
// The folder of Kavrel's programs (kavrelcli, kavrel, kavrel-extract): the
// anchor of every path a program finds beside itself (the extraction worker,
// the search window, <folder>/../share/kavrel). Normally the folder of the
// running executable. The service program lives in a private folder of its
// own and is started by kavrelcli, which names its folder in
// PROGRAM_DIR_VARIABLE; the service adopts that folder once at start.

#include <filesystem>

namespace kavrel {

inline constexpr const char* PROGRAM_DIR_VARIABLE = "KAVREL_PROGRAM_DIR";

// The adopted folder, or else the running executable's folder; empty when
// neither can be told.
std::filesystem::path program_dir();

// The folder of the running executable itself; empty when it cannot be told.
std::filesystem::path executable_dir();

// Takes the folder named in PROGRAM_DIR_VARIABLE as program_dir() and
// removes the variable, so that no program started from here inherits it.
// Without the variable nothing changes. Call before any thread starts.
void adopt_program_dir_from_environment();

}  // namespace kavrel
