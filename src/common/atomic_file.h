#pragma once
// Rewrites a file so that an interrupted write never leaves it truncated:
// the content goes to a temporary file in the same directory, which is then
// renamed over the target, keeping the target's permission bits when it exists.
// Throws std::runtime_error on failure; the target is then unchanged.

#include <filesystem>
#include <string>
#include <string_view>

namespace kavrel {

void write_file_atomically(const std::filesystem::path& target, std::string_view content);

// The file's bytes as they are. Throws std::runtime_error ("cannot open <path>",
// "cannot read <path>") when it cannot be opened or read.
std::string read_whole_file(const std::filesystem::path& path);

}  // namespace kavrel
