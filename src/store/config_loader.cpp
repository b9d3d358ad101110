/*
 * Keeps the program's JSON settings in a per-user file and works out where that file, the data
 * directory and the session files live. Loading writes a first file if there is none, parses it,
 * fills absent keys from the built-in defaults, validates the result and only then turns relative
 * and "~" paths into full ones. That order matters, because path handling relies on a validated
 * object. Saving validates before it touches the disk. No state is held between calls, so each
 * load reads the file again, and the full paths exist only in the returned copy.
 */
#include "store/config_loader.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>

#include "common/atomic_file.h"
#include "common/program_dir.h"
#include "platform/locations.h"
#include "platform/owner_only.h"
#include "platform/text_paths.h"

namespace kavrel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kAppDirName = "kavrel";
constexpr const char* kConfigFileName = "config.json";

// Single-string paths that resolve_and_expand_paths ties to the data directory. watched_folders is
// a list and gets its own loop there.
constexpr std::array<const char*, 6> kPathKeys = {
    "model_path",    "vision_model_path",     "vision_projector_path",
    "database_path", "digest_last_sent_path", "alert_last_sent_path"};

// An unset variable and one set to nothing both come back as "", so callers need one test for the
// two cases.
std::string env_or_empty(const char* name) { return platform::environment_value(name).value_or(std::string()); }

fs::path home_dir() { return platform::home_directory(); }

// "~" and "~/x" become the home directory, "~name/x" that user's home; anything
// else, and an unknown user, is returned unchanged.
std::string expand_user(const std::string& value) {
  if (value.empty() || value[0] != '~') return value;
  const size_t slash = value.find('/');
  // For "~ann/docs" the slash is at 4, so user is the 3 characters "ann" and rest is "/docs". For
  // "~/x" the slash is at 1 and user is empty, which selects the current user's home.
  const std::string user = value.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  const std::string rest = slash == std::string::npos ? std::string() : value.substr(slash);
  std::string home;
  if (user.empty()) {
    home = platform::path_to_utf8(home_dir());
  } else {
    const auto other = platform::home_directory_of(user);
    if (!other) return value;
    home = platform::path_to_utf8(*other);
  }
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  // rest is empty or begins with its own slash, which is why trailing slashes were trimmed from
  // home. The trimming stops at one character, so a home of "/" does not become an empty string.
  return home + rest;
}

// Kind names as the validation messages spell them.
std::string kind_name(const Config& value) {
  switch (value.type()) {
    case Config::value_t::array:
      return "list";
    case Config::value_t::boolean:
      return "bool";
    case Config::value_t::number_integer:
    case Config::value_t::number_unsigned:
      return "int";
    case Config::value_t::number_float:
      return "float";
    case Config::value_t::string:
      return "str";
    case Config::value_t::object:
      return "dict";
    case Config::value_t::null:
      return "null";
    default:
      return "unknown";
  }
}

// The kinds a rule can ask for. Int refuses 5.0, while Number takes both 5 and 5.0.
enum class Kind { List, Bool, Int, Number, Str };

bool is_kind(const Config& value, Kind kind) {
  switch (kind) {
    case Kind::List:
      return value.is_array();
    case Kind::Bool:
      return value.is_boolean();
    case Kind::Int:
      return value.is_number_integer();  // signed and unsigned, never bool or float
    case Kind::Number:
      return value.is_number();
    case Kind::Str:
      return value.is_string();
  }
  // Reached only if kind holds none of the enumerators. With no default case, a compiler can warn
  // when a new Kind is left out of the switch.
  return false;
}

// The wording must fit the verb chosen in check_presence_and_kinds: the pair "(int, float)"
// follows "should be one of", the single names follow "should be of type".
std::string expected_name(Kind kind) {
  switch (kind) {
    case Kind::List:
      return "list";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
      return "int";
    case Kind::Number:
      return "(int, float)";
    case Kind::Str:
      return "str";
  }
  return "";
}

// One required key and its kind. load_config fills absent keys before validating, so a key added
// to the rules also needs a value in get_default_config; otherwise existing files without it are
// rejected.
struct KeyRule {
  const char* key;
  Kind kind;
};

// The order in which presence and kind are checked; the first failure is reported.
constexpr std::array<KeyRule, 27> kKeyRules = {{
    {"watched_folders", Kind::List},
    {"file_extensions", Kind::List},
    {"ignore_extensions", Kind::List},
    {"ignore_hidden", Kind::Bool},
    {"max_file_size_mb", Kind::Number},
    {"text_truncate_chars", Kind::Int},
    {"database_path", Kind::Str},
    {"model_path", Kind::Str},
    {"use_gpu", Kind::Bool},
    {"gpu_layers", Kind::Int},
    {"context_size", Kind::Int},
    {"max_tokens", Kind::Int},
    {"idle_unload_minutes", Kind::Int},
    {"vision_model_path", Kind::Str},
    {"vision_projector_path", Kind::Str},
    {"digest_enabled", Kind::Bool},
    {"digest_day", Kind::Str},
    {"digest_hour", Kind::Int},
    {"digest_last_sent_path", Kind::Str},
    {"alerts_enabled", Kind::Bool},
    {"alert_types", Kind::List},
    {"alert_days_ahead", Kind::Int},
    {"alert_last_sent_path", Kind::Str},
    {"search_hotkey", Kind::Str},
    {"start_search_hidden", Kind::Bool},
    {"schedule_enabled", Kind::Bool},
    {"indexing_schedules", Kind::List},
}};

// Integer comparisons that stay right for values beyond the signed 64-bit range.
// nlohmann stores every non-negative number read from text as unsigned, so both
// kinds must be compared: a file's 0 is unsigned, a program's 0 is signed.
bool int_below(const Config& value, long long bound) {
  // The bound > 0 test protects the cast: a bound of -1 would turn into the largest unsigned value
  // and nearly every number would count as below it. An unsigned value cannot be below zero or a
  // negative bound, so false is the right answer there.
  if (value.is_number_unsigned())
    return bound > 0 && value.get<unsigned long long>() < static_cast<unsigned long long>(bound);
  return value.get<long long>() < bound;
}

// The bound must not be negative, since it is cast to unsigned unchecked; int_between passes 23
// here. Comparing as unsigned keeps 18446744073709551615 above 23, where a conversion to long long
// would make it -1.
bool int_above(const Config& value, long long bound) {
  if (value.is_number_unsigned())
    return value.get<unsigned long long>() > static_cast<unsigned long long>(bound);
  return value.get<long long>() > bound;
}

// Both ends are included: for 0 and 23, the values 0 and 23 pass and 24 fails.
bool int_between(const Config& value, long long low, long long high) {
  return !int_below(value, low) && !int_above(value, high);
}

// Has to run before check_ranges and check_schedules, which fetch these keys with at() and convert
// them without testing presence or kind again.
void check_presence_and_kinds(const Config& config) {
  for (const auto& rule : kKeyRules) {
    auto it = config.find(rule.key);
    if (it == config.end()) {
      throw ConfigError(std::string("Missing required configuration key: '") + rule.key + "'");
    }
    if (!is_kind(*it, rule.kind)) {
      const char* verb = rule.kind == Kind::Number ? "should be one of " : "should be of type ";
      throw ConfigError(std::string("Key '") + rule.key + "' " + verb + expected_name(rule.kind) + ", got " +
                        kind_name(*it));
    }
  }
}

void check_ranges(const Config& config) {
  if (int_below(config.at("gpu_layers"), 0)) throw ConfigError("gpu_layers must be non-negative");
  if (int_below(config.at("idle_unload_minutes"), 0))
    throw ConfigError("idle_unload_minutes must be non-negative");
  // Reading as double covers integers and fractions alike, so 0.5 is accepted and 0 is refused.
  if (config.at("max_file_size_mb").get<double>() <= 0)
    throw ConfigError("max_file_size_mb must be positive");
  if (config.at("watched_folders").empty()) throw ConfigError("watched_folders cannot be empty");
  if (config.at("file_extensions").empty()) throw ConfigError("file_extensions cannot be empty");
  if (!int_between(config.at("digest_hour"), 0, 23))
    throw ConfigError("digest_hour must be between 0 and 23");
  if (int_below(config.at("alert_days_ahead"), 1)) throw ConfigError("alert_days_ahead must be at least 1");
  // Keys added after the first release: a file without them takes the defaults.
  const std::pair<const char*, long long> minimums[] = {{"max_content_chars", 0},
                                                        {"max_ocr_pages", 0},
                                                        {"extract_memory_limit_mb", 256},
                                                        {"extract_deadline_seconds", 1}};
  // These keys are not in kKeyRules, so their kind is tested here before int_below converts the
  // value. Absence is accepted because validate_config also runs on configurations that were not
  // merged with the defaults. The minimum itself passes: for extract_memory_limit_mb, 256 is
  // accepted and 255 is not.
  for (const auto& [key, minimum] : minimums) {
    auto it = config.find(key);
    if (it == config.end()) continue;
    if (!it->is_number_integer())
      throw ConfigError(std::string("Key '") + key + "' should be of type int, got " + kind_name(*it));
    if (int_below(*it, minimum))
      throw ConfigError(std::string(key) + " must be at least " + std::to_string(minimum));
  }
  if (auto it = config.find("download_models"); it != config.end() && !it->is_boolean())
    throw ConfigError("Key 'download_models' should be of type bool, got " + kind_name(*it));
}

// The caller has already established that this is a list, but nothing about its entries. An empty
// list passes.
void check_schedules(const Config& schedules) {
  if (schedules.size() > 2) throw ConfigError("indexing_schedules supports at most 2 ranges");
  for (const auto& entry : schedules) {
    // The object test comes first so that a bare number or string in the list gets this message,
    // and the at() calls below cannot miss their key.
    if (!entry.is_object() || !entry.contains("from_hour") || !entry.contains("to_hour")) {
      throw ConfigError("Each indexing schedule must have 'from_hour' and 'to_hour'");
    }
    const Config& from = entry.at("from_hour");
    const Config& to = entry.at("to_hour");
    if (!from.is_number_integer() || !to.is_number_integer()) {
      throw ConfigError("indexing_schedules hours must be integers");
    }
    if (!int_between(from, 0, 23) || !int_between(to, 0, 23)) {
      throw ConfigError("indexing_schedules hours must be between 0 and 23");
    }
    // Both hours are known to lie in 0 to 23 by now, so the conversion is exact. Equal hours pass,
    // as in the default 0 to 0 entry, while 22 to 6 is refused.
    if (from.get<long long>() > to.get<long long>()) {
      throw ConfigError(
          "indexing_schedules: from_hour must not be after to_hour (overnight ranges are not supported)");
    }
  }
}

// "syntax error ... : line L column C (char N)", N counted in characters from 0.
std::string describe_parse_error(const nlohmann::json::parse_error& error, const std::string& text) {
  std::string description = error.what();
  // what() starts with nlohmann's bracketed exception id; the text after the first "] " is kept.
  if (size_t bracket = description.find("] "); bracket != std::string::npos) {
    description = description.substr(bracket + 2);
  }
  // nlohmann puts its own "parse error at line L, column C: " before the
  // description; the position is restated below in one fixed form.
  if (size_t colon = description.find(": ");
      description.rfind("parse error", 0) == 0 && colon != std::string::npos) {
    description = description.substr(colon + 2);
  }

  const size_t offset = std::min(error.byte > 0 ? error.byte - 1 : 0, text.size());
  size_t line = 1;
  size_t column = 1;
  size_t chars = 0;
  for (size_t i = 0; i < offset; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Only the first byte of a sequence is counted, so a two-byte "é" moves the column and the
    // character count by one.
    if ((byte & 0xC0) == 0x80) continue;  // UTF-8 continuation byte
    ++chars;
    if (byte == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  std::ostringstream out;
  out << description << ": line " << line << " column " << column << " (char " << chars << ")";
  return out.str();
}

std::string read_file(const fs::path& path) {
  // Binary mode keeps the bytes unchanged, which the byte offsets of parse errors and the exact
  // copy of the shipped defaults both depend on.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read " + platform::path_to_utf8(path));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("Cannot read " + platform::path_to_utf8(path));
  return text;
}

// Writes config.json when it does not exist yet: the shipped defaults byte for
// byte (permission bits and modification time included), else the built-in ones.
void bootstrap_user_config() {
  const fs::path config_path = get_user_config_path();
  // An existing file is left alone even if its content is invalid. The directory steps below are
  // skipped too, so they run only while config.json is absent.
  if (fs::exists(config_path)) return;

  fs::create_directories(config_path.parent_path());
  secure_dir(config_path.parent_path());
  const fs::path data_dir = get_user_data_dir();
  fs::create_directories(data_dir);
  secure_dir(data_dir);

  const fs::path shipped = get_shipped_default_config_path();
  std::error_code ec;
  // With the error code overload, a shipped file that cannot be examined counts as absent and the
  // built-in defaults are used instead of throwing.
  if (!shipped.empty() && fs::is_regular_file(shipped, ec)) {
    write_file_atomically(config_path, read_file(shipped));
    // Mode and time are set after the write, because writing the file gives it a new modification
    // time.
    fs::permissions(config_path, fs::status(shipped).permissions(), fs::perm_options::replace);
    fs::last_write_time(config_path, fs::last_write_time(shipped));
  } else {
    write_file_atomically(config_path, format_config_text(get_default_config()));
  }
}

// Expects a validated configuration and changes it in place. "file_index.db" becomes a path under
// the data directory, whereas "~/m.gguf" skips that join, since it would bury the "~" in mid-path
// where expand_user does not look.
void resolve_and_expand_paths(Config& config) {
  const fs::path data_dir = get_user_data_dir();
  for (const char* key : kPathKeys) {
    auto it = config.find(key);
    if (it == config.end() || !it->is_string()) continue;
    std::string value = it->get<std::string>();
    // An empty model path names no model; resolved, it would name the data directory.
    if (value.empty() && std::string_view(key).ends_with("model_path")) continue;
    // Needs its own test because "vision_projector_path" does not end in "model_path", while
    // "model_path" and "vision_model_path" do.
    if (value.empty() && std::string_view(key) == "vision_projector_path") continue;
    if (!platform::path_from_utf8(value).is_absolute() && value.rfind('~', 0) != 0)
      value = platform::path_to_utf8(data_dir / platform::path_from_utf8(value));
    *it = expand_user(value);
  }
  // Folders only get "~" expanded; a relative one is not tied to the data directory. Validation
  // does not look at the kind of each entry, so those that are not strings are passed over.
  for (auto& folder : config["watched_folders"]) {
    if (folder.is_string()) folder = expand_user(folder.get<std::string>());
  }
}

}  // namespace

fs::path get_user_config_path() { return platform::config_home() / kAppDirName / kConfigFileName; }

fs::path get_user_data_dir() { return platform::data_home() / kAppDirName; }

fs::path get_shipped_default_config_path() {
  // Installed as <prefix>/bin/kavrelcli with <prefix>/share/kavrel/config.json;
  // the build tree mirrors that (build/src/, build/tests/ beside build/share/).
  const fs::path dir = program_dir();
  if (dir.empty()) return {};
  // With a program directory of /usr/bin this gives /usr/share/kavrel/config.json. The
  // normalisation works on the text alone, so the file need not exist and symbolic links are not
  // followed.
  return (dir.parent_path() / "share" / kAppDirName / kConfigFileName).lexically_normal();
}

fs::path get_runtime_base_dir() {
  std::string runtime = env_or_empty("XDG_RUNTIME_DIR");
  if (!runtime.empty()) {
    fs::create_directories(runtime);
    return runtime;
  }
  const fs::path data_dir = get_user_data_dir();
  fs::create_directories(data_dir);
  secure_dir(data_dir);
  return data_dir;
}

// The directory is worked out on every call, so programs meant to meet at this path must run with
// the same XDG_RUNTIME_DIR.
fs::path get_search_toggle_signal_path() { return get_runtime_base_dir() / ".kavrel_search_toggle"; }

// Serves both as the first config.json when no shipped one is found and as the source for keys a
// file lacks, so it must pass validate_config itself. Members are written to disk in the order
// they are added here.
Config get_default_config() {
  Config config = Config::object();
  config["watched_folders"] = {"~/Documents", "~/Downloads"};
  config["file_extensions"] = {".txt", ".md", ".pdf", ".docx", ".xlsx", ".csv", ".jpg", ".jpeg", ".png"};
  config["ignore_extensions"] = {".tmp", ".lock", ".swp"};
  config["ignore_hidden"] = true;
  config["max_file_size_mb"] = 50;
  config["text_truncate_chars"] = 5000;
  // Relative paths stay relative in the defaults and in the file made from them; load_config
  // places them under the data directory.
  config["database_path"] = "file_index.db";
  config["model_path"] = "models/Phi-4-mini-instruct-Q4_K_M.gguf";
  config["download_models"] = true;
  config["use_gpu"] = false;
  config["gpu_layers"] = 0;
  config["context_size"] = 8192;
  config["max_tokens"] = 1024;
  config["idle_unload_minutes"] = 5;
  config["vision_model_path"] = "models/ggml-model-Q4_K_M.gguf";
  config["vision_projector_path"] = "models/mmproj-model-f16.gguf";
  config["digest_enabled"] = true;
  config["digest_day"] = "Monday";
  config["digest_hour"] = 9;
  config["digest_last_sent_path"] = "digest_last_sent.json";
  config["alerts_enabled"] = true;
  config["alert_types"] = {"passport", "contract", "certificate", "insurance", "visa"};
  config["alert_days_ahead"] = 180;
  config["alert_last_sent_path"] = "alert_last_sent.json";
  config["schedule_enabled"] = false;
  config["indexing_schedules"] =
      Config::array({Config{{"from_hour", 1}, {"to_hour", 4}}, Config{{"from_hour", 0}, {"to_hour", 0}}});
  config["search_hotkey"] = "ctrl+f9";
  config["start_search_hidden"] = true;
  config["max_content_chars"] = 1000000;
  config["max_ocr_pages"] = 50;
  config["extract_memory_limit_mb"] = 2048;
  config["extract_deadline_seconds"] = 120;
  return config;
}

bool validate_config(const Config& config) {
  // Tested first because the checks that follow look up members by key, which needs an object.
  if (!config.is_object()) throw ConfigError("Configuration must be a JSON object, got " + kind_name(config));
  check_presence_and_kinds(config);
  check_ranges(config);
  check_schedules(config.at("indexing_schedules"));
  return true;
}

Config load_config() {
  bootstrap_user_config();

  const fs::path path = get_user_config_path();
  const std::string text = read_file(path);
  Config config;
  try {
    config = Config::parse(text);
  } catch (const nlohmann::json::parse_error& error) {
    throw ConfigError("Failed to parse " + platform::path_to_utf8(path) + ": " + describe_parse_error(error, text));
  }
  // Must precede the merge below, which inserts by key and would fail on a list or a number.
  // Unlike the same test in validate_config, this one can name the file.
  if (!config.is_object()) {
    throw ConfigError("Invalid configuration in " + platform::path_to_utf8(path) +
                      ": the top-level value must be an object, got " + kind_name(config));
  }

  // Held in a named variable because items() only refers to the object, and a temporary could be
  // gone before the loop ends.
  const Config defaults = get_default_config();
  // Only absent keys are filled. A key present with null or a wrong kind keeps its value and is
  // then refused by validate_config.
  for (const auto& [key, value] : defaults.items()) {
    if (!config.contains(key)) config[key] = value;
  }
  validate_config(config);
  resolve_and_expand_paths(config);
  return config;
}

// A refused configuration throws before the file is touched. Values are written as given, so
// saving the result of load_config stores the full paths and the merged defaults.
void save_config(const Config& config) {
  validate_config(config);
  const fs::path path = get_user_config_path();
  fs::create_directories(path.parent_path());
  write_file_atomically(path, format_config_text(config));
}

void secure_dir(const fs::path& dir) noexcept { platform::restrict_dir_to_owner(dir); }

// Strings must be valid UTF-8, since dump throws on other bytes by default.
std::string format_config_text(const Config& config) { return config.dump(2, ' ', true); }

}  // namespace kavrel
