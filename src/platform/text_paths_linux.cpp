/*
 * Passes text, paths and environment values between UTF-8 strings and the system. Paths on Linux
 * are plain bytes, so the conversions copy them and check nothing. Lookups that find nothing
 * answer with a fallback, an empty path or no value.
 */
#include "platform/text_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/drive_letter.h"

namespace kavrel::platform {

namespace fs = std::filesystem;

fs::path path_from_utf8(std::string_view text) { return fs::path(std::string(text)); }

std::string path_to_utf8(const fs::path& path) { return path.string(); }

fs::path with_upper_drive_letter(const fs::path& path) { return path; }

std::FILE* open_file(const fs::path& path, const char* mode) {
  return std::fopen(path.c_str(), (std::string(mode) + "e").c_str());  // e: O_CLOEXEC
}

std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

void set_environment_value(const char* name, const std::optional<std::string>& value) {
  // An absent value removes the variable, while an empty one sets it to empty. The 1 lets setenv
  // replace an existing value.
  if (value) ::setenv(name, value->c_str(), 1);
  else ::unsetenv(name);
}

fs::path home_directory() {
  if (auto home = environment_value("HOME"); home && !home->empty()) return *home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return fs::path("/");
}

std::optional<fs::path> home_directory_of(const std::string& user) {
  // The record lies in static storage that a later lookup may overwrite, so the directory is
  // copied into a path at once.
  const passwd* entry = ::getpwnam(user.c_str());
  if (!entry || !entry->pw_dir) return std::nullopt;
  return fs::path(entry->pw_dir);
}

fs::path executable_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe;
}

}  // namespace kavrel::platform

namespace kavrel::platform {

std::vector<std::string> program_arguments(int argc, char** argv) { return {argv, argv + argc}; }

}  // namespace kavrel::platform
