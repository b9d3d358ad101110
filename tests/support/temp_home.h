#pragma once
// A throw-away home for one test: HOME, XDG_CONFIG_HOME, XDG_DATA_HOME and
// XDG_RUNTIME_DIR (on Windows USERPROFILE and APPDATA) point inside a fresh
// temporary directory for the object's life, and the previous values come back
// afterwards.

#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include "platform/locations.h"
#include "platform/text_paths.h"

namespace kavrel::test {

class TempHome {
 public:
  TempHome() {
    std::random_device seed;
    std::mt19937_64 random(seed());
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100 && root_.empty(); ++attempt) {
      const auto candidate = base / ("kavrel-test-" + std::to_string(random() % 1000000000000ULL));
      if (std::filesystem::create_directory(candidate)) root_ = candidate;
    }
    if (root_.empty()) throw std::runtime_error("no temporary home could be made");
    set("HOME", root_);
    set("XDG_CONFIG_HOME", root_ / ".config");
    set("XDG_DATA_HOME", root_ / ".local/share");
    set("XDG_RUNTIME_DIR", root_ / "run");
    set("USERPROFILE", root_);
    set("APPDATA", root_ / "AppData" / "Roaming");
    std::filesystem::create_directories(root_ / "run");
  }
  ~TempHome() {
    for (auto& [name, value] : saved_) platform::set_environment_value(name.c_str(), value);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  // Where the system's convention puts Kavrel's folders under this home.
  std::filesystem::path config_dir() const { return platform::config_home() / "kavrel"; }
  std::filesystem::path data_dir() const { return platform::data_home() / "kavrel"; }
  std::filesystem::path runtime_dir() const { return root_ / "run"; }

  // Sets a variable for the object's life (restored on destruction).
  void set(const std::string& name, const std::filesystem::path& value) {
    remember(name);
    platform::set_environment_value(name.c_str(), platform::path_to_utf8(value));
  }
  void unset(const std::string& name) {
    remember(name);
    platform::set_environment_value(name.c_str(), std::nullopt);
  }

 private:
  void remember(const std::string& name) {
    if (saved_.count(name)) return;
    saved_[name] = platform::environment_value(name.c_str());
  }

  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace kavrel::test
