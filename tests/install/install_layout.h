#pragma once
// What an installation under /usr holds, as `cmake --install --prefix /usr`
// lays it out and as the Debian package carries it.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace kavrel::test {

// Path below the root (no leading slash) -> permission bits.
inline const std::map<std::string, unsigned>& installed_files() {
  static const std::map<std::string, unsigned> files = {
      {"etc/xdg/autostart/kavrelcli.desktop", 0644},
      {"usr/bin/kavrel", 0755},
      {"usr/bin/kavrel-extract", 0755},
      {"usr/bin/kavrelcli", 0755},
      {"usr/lib/systemd/user/kavrel.service", 0644},
      {"usr/libexec/kavrel/kavrel-service", 0755},
      {"usr/share/applications/kavrel.desktop", 0644},
      {"usr/share/doc/kavrel/changelog.gz", 0644},
      {"usr/share/doc/kavrel/copyright", 0644},
      {"usr/share/icons/hicolor/scalable/apps/kavrel.svg", 0644},
      {"usr/share/kavrel/config.json", 0644},
      {"usr/share/man/man1/kavrel-extract.1.gz", 0644},
      {"usr/share/man/man1/kavrel.1.gz", 0644},
      {"usr/share/man/man1/kavrelcli.1.gz", 0644},
  };
  return files;
}

// Every file below `root` that is not a directory, with its permission bits
// (symbolic links and other kinds show up with their type bits, so that they fail).
inline std::map<std::string, unsigned> files_below(const std::filesystem::path& root) {
  std::map<std::string, unsigned> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    struct stat info {};
    if (lstat(entry.path().c_str(), &info) != 0 || S_ISDIR(info.st_mode)) continue;
    const unsigned bits = S_ISREG(info.st_mode) ? (info.st_mode & 07777) : info.st_mode;
    found[entry.path().lexically_relative(root).string()] = bits;
  }
  return found;
}

inline std::string read_file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The value of `key` in a key file (desktop entry, unit), first occurrence; empty when absent.
inline std::string key_value(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return {};
}

// The value of field `name` in a Debian control text ("Name: value"); empty when absent.
inline std::string control_field(const std::string& text, const std::string& name) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(name + ": ", 0) == 0) return line.substr(name.size() + 2);
  }
  return {};
}

}  // namespace kavrel::test
