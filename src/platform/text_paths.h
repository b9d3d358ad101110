#pragma once
// Paths cross into the operating system here. Inside the program every path is
// UTF-8 text or a std::filesystem::path made from UTF-8; on Windows the
// conversion goes to UTF-16 and the wide system calls, because narrow calls
// there take the ANSI code page and mangle any other character.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::platform {

// UTF-8 text to a path, and back. Invalid UTF-8 never throws: on Linux bytes
// pass through unchanged, on Windows each bad byte becomes U+FFFD.
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

// std::fopen for a path, whatever its characters, kept from child processes;
// null with errno set on failure.
std::FILE* open_file(const std::filesystem::path& path, const char* mode);

// An environment variable as UTF-8; absent when unset. An empty value is
// returned as it is (callers decide whether empty means unset).
std::optional<std::string> environment_value(const char* name);
// Sets (absent: removes) a variable of this process, inherited by its children.
void set_environment_value(const char* name, const std::optional<std::string>& value);

// The user's home directory: HOME (USERPROFILE on Windows) when set and not
// empty, else what the system's account database says, else the root.
std::filesystem::path home_directory();

// Another user's home directory ("~name"), absent when there is no such user.
// On Windows, where the account database is not consulted, the folder of that
// name beside the current user's profile.
std::optional<std::filesystem::path> home_directory_of(const std::string& user);

// The running program's executable, empty when it cannot be told.
std::filesystem::path executable_path();

// The program's arguments as UTF-8, its own name first: argv on Linux; on
// Windows the wide command line, since argv there is in the ANSI code page.
std::vector<std::string> program_arguments(int argc, char** argv);

}  // namespace kavrel::platform
