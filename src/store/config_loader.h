#pragma once
// Configuration store and data locations shared by both programs.
//
// The configuration is one JSON object kept in config.json. Every component
// calls load_config() when it is built and keeps its own copy; there is no
// change notification. Errors: load_config() and save_config() throw
// ConfigError (parse or validation failure, message is the whole text the
// caller shows after its own prefix) or std::filesystem::filesystem_error /
// std::runtime_error for I/O; secure_dir() never fails.

#include <filesystem>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace kavrel {

// A configuration mapping; member order is kept through load and save.
using Config = nlohmann::ordered_json;

class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::filesystem::path get_user_config_path();
std::filesystem::path get_user_data_dir();
// Read-only default config.json shipped with the program (may not exist).
std::filesystem::path get_shipped_default_config_path();
// Creates the signal file's directory when missing.
std::filesystem::path get_search_toggle_signal_path();
// Directory for per-session files (lock files, the signal file): XDG_RUNTIME_DIR
// when set and non-empty (created with its parents, mode left alone), else the
// data directory (created with its parents, then restricted by secure_dir).
// Throws std::filesystem::filesystem_error when it cannot be created.
std::filesystem::path get_runtime_base_dir();

Config get_default_config();
// Returns true or throws ConfigError with the first rule broken.
bool validate_config(const Config& config);
Config load_config();
void save_config(const Config& config);
void secure_dir(const std::filesystem::path& dir) noexcept;

// config.json's on-disk form: two-space indent, ASCII only (\uXXXX escapes,
// surrogate pairs), members in mapping order, no trailing newline.
std::string format_config_text(const Config& config);

}  // namespace kavrel
