#pragma once
// A throw-away home for one test: HOME, XDG_CONFIG_HOME, XDG_DATA_HOME and
// XDG_RUNTIME_DIR point inside a fresh temporary directory for the object's
// life, and the previous values come back afterwards.

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace kavrel::test {

class TempHome {
 public:
  TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kavrel-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    set("HOME", root_);
    set("XDG_CONFIG_HOME", root_ / ".config");
    set("XDG_DATA_HOME", root_ / ".local/share");
    set("XDG_RUNTIME_DIR", root_ / "run");
    std::filesystem::create_directories(root_ / "run");
  }
  ~TempHome() {
    for (auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path config_dir() const { return root_ / ".config/kavrel"; }
  std::filesystem::path data_dir() const { return root_ / ".local/share/kavrel"; }
  std::filesystem::path runtime_dir() const { return root_ / "run"; }

  // Sets a variable for the object's life (restored on destruction).
  void set(const std::string& name, const std::filesystem::path& value) {
    remember(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    if (saved_.count(name)) return;
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }

  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace kavrel::test
