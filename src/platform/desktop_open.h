#pragma once
// Handing a file to the desktop: opening it in the application the user
// associates with it, or showing it in its folder.
// - Linux: xdg-open, started detached, with the file or, to show it, its
//   folder (xdg-open has no way to select an item in a folder).
// - Windows: ShellExecuteW's "open" verb; Explorer with the file selected
//   (SHOpenFolderAndSelectItems, or "explorer.exe /select,..." when the shell
//   refuses).

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kavrel::platform {

// Variables, name and value, that a started program gets instead of this
// process's (Linux: without the private library folder of a self-contained
// installation, which would otherwise leak into the desktop's programs).
using Environment = std::vector<std::pair<std::string, std::string>>;

// This process's variables, as UTF-8.
Environment current_environment();

// Both throw std::runtime_error with the system's reason when the desktop
// cannot be asked. environment: what the started program gets, when given;
// Windows ignores it there (the shell starts the application itself).
void open_in_desktop(const std::filesystem::path& file, const std::optional<Environment>& environment = std::nullopt);
void reveal_in_folder(const std::filesystem::path& file, const std::optional<Environment>& environment = std::nullopt);

// Starts program (a name looked up in PATH, or a path) with arguments
// (arguments[0] excluded), neither waited for nor left as a zombie: the
// started program outlives this one. Throws std::runtime_error when it
// cannot be started (not found, not executable).
void start_detached(const std::string& program, const std::vector<std::string>& arguments,
                    const std::optional<Environment>& environment = std::nullopt);

// The argument that names target to xdg-open: one that could read as an
// option ("-x") is made into one that cannot ("./-x").
std::string opener_path_argument(const std::string& target);

// The command line that has Explorer show file selected. Explorer parses its
// command line itself, not by the C runtime's rules: the program quoted as
// usual, then /select,"<file>" as it is, never escaped.
std::string explorer_command_line(const std::filesystem::path& explorer, const std::filesystem::path& file);

}  // namespace kavrel::platform
