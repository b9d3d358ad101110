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
#include <utility>
#include <vector>

namespace kavrel::platform {

// A path parameter that also takes UTF-8 text: a std::string given where a
// std::filesystem::path is expected would be read in the ANSI code page on
// Windows; through this it is read as UTF-8 on every system.
class Utf8Path : public std::filesystem::path {
 public:
  Utf8Path(const std::filesystem::path& path) : std::filesystem::path(path) {}
  Utf8Path(std::filesystem::path&& path) : std::filesystem::path(std::move(path)) {}
  Utf8Path(const std::string& text);
  Utf8Path(std::string_view text);
  Utf8Path(const char* text);
};

// UTF-8 text to a path, and back. Invalid UTF-8 never throws: on Linux bytes
// pass through unchanged, on Windows each bad byte becomes U+FFFD.
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

// Whether `path` is `root` or lies inside it, compared component by component
// (so /a/bc is not inside /a/b); a trailing separator on the root is ignored.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& root);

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

// The same as an argc/argv pair, for parsers that take one.
inline Utf8Path::Utf8Path(const std::string& text) : std::filesystem::path(path_from_utf8(text)) {}
inline Utf8Path::Utf8Path(std::string_view text) : std::filesystem::path(path_from_utf8(text)) {}
inline Utf8Path::Utf8Path(const char* text) : std::filesystem::path(path_from_utf8(text)) {}

class Utf8Arguments {
 public:
  Utf8Arguments(int argc, char** argv) : texts_(program_arguments(argc, argv)) {
    for (std::string& text : texts_) pointers_.push_back(text.data());
    pointers_.push_back(nullptr);
  }
  Utf8Arguments(const Utf8Arguments&) = delete;
  Utf8Arguments& operator=(const Utf8Arguments&) = delete;
  int argc() const { return static_cast<int>(texts_.size()); }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;
};

}  // namespace kavrel::platform
