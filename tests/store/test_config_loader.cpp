// The configuration store: validation rules and messages, first-run bootstrap,
// loading (merge, resolution, expansion), the on-disk format and the locations.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/config_loader.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using kavrel::Config;
using kavrel::ConfigError;

namespace {

// Tests the configuration functions against real files in a temporary home directory that each
// test creates for itself. The usual path is to write a config.json or leave it out, call
// load_config, then compare the returned mapping, the bytes on disk and the permissions.
// Validation is tested apart from files by changing a copy of the defaults and comparing the exact
// message. Environment variables and files have to be set before the call that reads them. The
// returned mapping and the file are checked separately because they differ: merged defaults and
// resolved paths appear only in the mapping.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Creates the parent directories because a new temporary home does not contain the configuration
// directory yet. The stream is a temporary, so it is flushed and closed at the end of the
// statement, before a test goes on to load the file.
void write_bytes(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The mask drops the file-type bits and keeps the permission bits, so results compare directly
// with octal values such as 0700. If stat fails the test is marked failed and the zeroed struct
// gives 0.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Turns both outcomes into a string so that one table can hold them: empty for valid, the
// exception's text otherwise. Only ConfigError is caught; another exception type escapes and fails
// the test.
std::string validation_message(const Config& config) {
  try {
    EXPECT_TRUE(kavrel::validate_config(config));
    return "";
  } catch (const ConfigError& e) {
    return e.what();
  }
}

// One change to a fresh copy of the defaults, with the message it must produce. As only the change
// differs from a valid configuration, the message can be traced to it.
struct ValidationCase {
  const char* name;
  std::function<void(Config&)> change;
  const char* expected;  // empty: valid
};

}  // namespace

// The order matters beyond looks: missing keys and wrong kinds are reported in this order, and the
// file is written in it. A new key has to be added here at its place in the defaults.
TEST(ConfigDefaults, KeysInTableOrderThenExtractionLimitsAndValid) {
  const Config defaults = kavrel::get_default_config();
  const std::vector<std::string> expected_order = {"watched_folders",
                                                   "file_extensions",
                                                   "ignore_extensions",
                                                   "ignore_hidden",
                                                   "max_file_size_mb",
                                                   "text_truncate_chars",
                                                   "database_path",
                                                   "model_path",
                                                  "download_models",
                                                   "use_gpu",
                                                   "gpu_layers",
                                                   "context_size",
                                                   "max_tokens",
                                                   "idle_unload_minutes",
                                                   "vision_model_path",
                                                   "vision_projector_path",
                                                   "digest_enabled",
                                                   "digest_day",
                                                   "digest_hour",
                                                   "digest_last_sent_path",
                                                   "alerts_enabled",
                                                   "alert_types",
                                                   "alert_days_ahead",
                                                   "alert_last_sent_path",
                                                   "schedule_enabled",
                                                   "indexing_schedules",
                                                   "search_hotkey",
                                                   "start_search_hidden",
                                                   "max_content_chars",
                                                   "max_ocr_pages",
                                                   "extract_memory_limit_mb",
                                                   "extract_deadline_seconds"};
  std::vector<std::string> keys;
  // Iteration follows insertion order, so the collected list can be compared with the table
  // directly.
  for (const auto& item : defaults.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, expected_order);
  EXPECT_TRUE(kavrel::validate_config(defaults));
  EXPECT_EQ(defaults["max_file_size_mb"], 50);
  // The compact dump checks the nested keys, their order and the integer form of the hours in a
  // single comparison.
  EXPECT_EQ(defaults["indexing_schedules"].dump(),
            R"([{"from_hour":1,"to_hour":4},{"from_hour":0,"to_hour":0}])");
}

// Every rule and message, in the order the checks run.
TEST(ConfigValidation, RulesAndMessages) {
  // The expected text is the first failure only, so cases with two faults fix the order of the
  // checks. Values next to a bound appear on both sides of it, such as 23 and 24 for digest_hour.
  // The gpu_layers value 18446744073709551615 must pass as non-negative: converted to a signed
  // 64-bit number it would become -1 and be refused.
  const std::vector<ValidationCase> cases = {
      {"defaults", [](Config&) {}, ""},
      // presence and kinds
      {"missing key", [](Config& c) { c.erase("digest_day"); },
       "Missing required configuration key: 'digest_day'"},
      {"missing reported in key order",
       [](Config& c) {
         // The later key is erased first, to show that the report follows the key table, where
         // ignore_hidden is 4th and indexing_schedules 26th, and not the order of removal.
         c.erase("indexing_schedules");
         c.erase("ignore_hidden");
       },
       "Missing required configuration key: 'ignore_hidden'"},
      {"kind before a later missing key",
       [](Config& c) {
         // Presence and kind are checked together, key by key. The wrong kind in the first key is
         // therefore reported before the missing 28th key, which two separate passes would
         // reverse.
         c["watched_folders"] = "~/Documents";
         c.erase("start_search_hidden");
       },
       "Key 'watched_folders' should be of type list, got str"},
      {"list got dict", [](Config& c) { c["alert_types"] = Config::object(); },
       "Key 'alert_types' should be of type list, got dict"},
      {"bool got int", [](Config& c) { c["ignore_hidden"] = 1; },
       "Key 'ignore_hidden' should be of type bool, got int"},
      {"int got float", [](Config& c) { c["gpu_layers"] = 1.0; },
       "Key 'gpu_layers' should be of type int, got float"},
      {"int got bool", [](Config& c) { c["text_truncate_chars"] = true; },
       "Key 'text_truncate_chars' should be of type int, got bool"},
      {"str got list", [](Config& c) { c["digest_day"] = Config::array({"Monday"}); },
       "Key 'digest_day' should be of type str, got list"},
      {"null is judged, not replaced", [](Config& c) { c["database_path"] = nullptr; },
       "Key 'database_path' should be of type str, got null"},
      {"number got str", [](Config& c) { c["max_file_size_mb"] = "50"; },
       "Key 'max_file_size_mb' should be one of (int, float), got str"},
      {"number got bool", [](Config& c) { c["max_file_size_mb"] = false; },
       "Key 'max_file_size_mb' should be one of (int, float), got bool"},
      {"last key's kind", [](Config& c) { c["indexing_schedules"] = Config::object(); },
       "Key 'indexing_schedules' should be of type list, got dict"},
      // ranges
      {"gpu_layers negative", [](Config& c) { c["gpu_layers"] = -1; }, "gpu_layers must be non-negative"},
      {"gpu_layers beyond signed 64 bits", [](Config& c) { c["gpu_layers"] = 18446744073709551615ULL; }, ""},
      {"idle_unload_minutes negative", [](Config& c) { c["idle_unload_minutes"] = -5; },
       "idle_unload_minutes must be non-negative"},
      {"idle_unload_minutes zero", [](Config& c) { c["idle_unload_minutes"] = 0; }, ""},
      {"max_file_size_mb zero", [](Config& c) { c["max_file_size_mb"] = 0; },
       "max_file_size_mb must be positive"},
      {"max_file_size_mb negative float", [](Config& c) { c["max_file_size_mb"] = -0.5; },
       "max_file_size_mb must be positive"},
      {"max_file_size_mb fraction", [](Config& c) { c["max_file_size_mb"] = 0.5; }, ""},
      {"watched_folders empty", [](Config& c) { c["watched_folders"] = Config::array(); },
       "watched_folders cannot be empty"},
      {"file_extensions empty", [](Config& c) { c["file_extensions"] = Config::array(); },
       "file_extensions cannot be empty"},
      {"digest_hour below", [](Config& c) { c["digest_hour"] = -1; }, "digest_hour must be between 0 and 23"},
      {"digest_hour above", [](Config& c) { c["digest_hour"] = 24; }, "digest_hour must be between 0 and 23"},
      {"digest_hour bounds", [](Config& c) { c["digest_hour"] = 23; }, ""},
      {"alert_days_ahead zero", [](Config& c) { c["alert_days_ahead"] = 0; },
       "alert_days_ahead must be at least 1"},
      {"alert_days_ahead one", [](Config& c) { c["alert_days_ahead"] = 1; }, ""},
      {"ranges in order",
       [](Config& c) {
         // Both values are out of range. The idle time is checked before the alert horizon,
         // whatever order they were set in.
         c["alert_days_ahead"] = 0;
         c["idle_unload_minutes"] = -1;
       },
       "idle_unload_minutes must be non-negative"},
      {"kinds before ranges",
       [](Config& c) {
         // gpu_layers comes earlier in the key table but breaks only a range rule. The kind error
         // in the later search_hotkey wins because kinds are checked for the whole table before
         // any range.
         c["gpu_layers"] = -1;
         c["search_hotkey"] = 5;
       },
       "Key 'search_hotkey' should be of type str, got int"},
      // schedules
      {"three ranges before any entry is read",
       [](Config& c) {
         // The entries are plain numbers and would fail the shape check too; getting the count
         // message shows that the length is tested first.
         c["indexing_schedules"] = Config::array({1, 2, 3});
       },
       "indexing_schedules supports at most 2 ranges"},
      {"no ranges", [](Config& c) { c["indexing_schedules"] = Config::array(); }, ""},
      {"entry not an object", [](Config& c) { c["indexing_schedules"] = Config::array({5}); },
       "Each indexing schedule must have 'from_hour' and 'to_hour'"},
      {"entry without to_hour",
       [](Config& c) {
         // The innermost braces are one key-value pair, the next ones the object and the outer
         // ones the list, so this is a list with one incomplete entry.
         c["indexing_schedules"] = Config::array({{{"from_hour", 1}}});
       },
       "Each indexing schedule must have 'from_hour' and 'to_hour'"},
      {"hour as text",
       [](Config& c) {
         c["indexing_schedules"] = Config::array({{{"from_hour", "1"}, {"to_hour", 4}}});
       },
       "indexing_schedules hours must be integers"},
      {"hour with fraction",
       [](Config& c) {
         // 4.0 is refused although it equals a whole number: the check looks at the stored kind,
         // not at the value.
         c["indexing_schedules"] = Config::array({{{"from_hour", 1}, {"to_hour", 4.0}}});
       },
       "indexing_schedules hours must be integers"},
      {"hour as bool",
       [](Config& c) {
         // A boolean does not count as an integer here, just as for the top-level integer keys.
         c["indexing_schedules"] = Config::array({{{"from_hour", true}, {"to_hour", 4}}});
       },
       "indexing_schedules hours must be integers"},
      {"hour above 23",
       [](Config& c) {
         // 24 is refused even as the end of a range, so 23 is the largest hour a schedule can
         // name.
         c["indexing_schedules"] = Config::array({{{"from_hour", 1}, {"to_hour", 24}}});
       },
       "indexing_schedules hours must be between 0 and 23"},
      {"hour below 0",
       [](Config& c) {
         c["indexing_schedules"] = Config::array({{{"from_hour", -1}, {"to_hour", 4}}});
       },
       "indexing_schedules hours must be between 0 and 23"},
      {"overnight range",
       [](Config& c) {
         // Both hours are valid by themselves, so this gets past the 0 to 23 check and fails on
         // their order, 22 being after 6.
         c["indexing_schedules"] = Config::array({{{"from_hour", 22}, {"to_hour", 6}}});
       },
       "indexing_schedules: from_hour must not be after to_hour (overnight ranges are not supported)"},
      {"second entry is checked too",
       [](Config& c) {
         // The first entry is complete and valid, so the message can only come from the second,
         // which lacks from_hour.
         c["indexing_schedules"] = Config::array({{{"from_hour", 1}, {"to_hour", 2}}, {{"to_hour", 6}}});
       },
       "Each indexing schedule must have 'from_hour' and 'to_hour'"},
      {"equal hours",
       [](Config& c) {
         // The rule is from_hour <= to_hour, so equal hours pass. The default second range, 0 to
         // 0, relies on this.
         c["indexing_schedules"] = Config::array({{{"from_hour", 5}, {"to_hour", 5}}});
       },
       ""},
      // what is deliberately not examined
      {"unchecked values",
       [](Config& c) {
         c["digest_day"] = "Funday";
         c["search_hotkey"] = "not a hotkey";
         c["context_size"] = -1;
         c["max_tokens"] = 0;
         c["text_truncate_chars"] = -3;
         // The list itself must be a list and must not be empty, but its entries are not
         // inspected. Code that uses watched_folders after validation cannot assume that they are
         // strings.
         c["watched_folders"] = Config::array({1, nullptr});
         c["model_path"] = "/does/not/exist.gguf";
       },
       ""},
      {"unknown keys", [](Config& c) { c["command_port"] = "anything"; }, ""},
  };
  for (const auto& test_case : cases) {
    // A new copy for each case keeps one case's change from leaking into the next.
    Config config = kavrel::get_default_config();
    test_case.change(config);
    EXPECT_EQ(validation_message(config), test_case.expected) << test_case.name;
  }
  // A mapping that is not an object at all must also end in ConfigError, the type callers catch,
  // and not in an error from the JSON library.
  EXPECT_THROW(kavrel::validate_config(Config::array()), ConfigError);
}

TEST(ConfigLocations, XdgVariablesAndEmptyCountsAsUnset) {
  kavrel::test::TempHome home;
  EXPECT_EQ(kavrel::get_user_config_path(), home.root() / ".config/kavrel/config.json");
  EXPECT_EQ(kavrel::get_user_data_dir(), home.root() / ".local/share/kavrel");

  // The paths were already looked up once above, so the new results also show that the environment
  // is read on each call and not remembered.
  home.set("XDG_CONFIG_HOME", home.root() / "cfg");
  home.set("XDG_DATA_HOME", home.root() / "data");
  EXPECT_EQ(kavrel::get_user_config_path(), home.root() / "cfg/kavrel/config.json");
  EXPECT_EQ(kavrel::get_user_data_dir(), home.root() / "data/kavrel");

  // An empty value must act like an unset one. Taken literally it would give a path relative to
  // the current directory.
  home.set("XDG_CONFIG_HOME", "");
  home.set("XDG_DATA_HOME", "");
  EXPECT_EQ(kavrel::get_user_config_path(), home.root() / ".config/kavrel/config.json");
  EXPECT_EQ(kavrel::get_user_data_dir(), home.root() / ".local/share/kavrel");
  home.unset("XDG_CONFIG_HOME");
  EXPECT_EQ(kavrel::get_user_config_path(), home.root() / ".config/kavrel/config.json");
  // All the lookups above ran without creating the directory, so asking for a path has no effect
  // on the disk.
  EXPECT_FALSE(fs::exists(home.root() / ".config")) << "looking a path up creates nothing";
}

TEST(ConfigLocations, SignalFileInRuntimeDirOrSecuredDataDir) {
  kavrel::test::TempHome home;
  // Several levels deep and not created, so the call has to make the parents as well.
  const fs::path runtime = home.root() / "run/user/nested";
  home.set("XDG_RUNTIME_DIR", runtime);
  EXPECT_EQ(kavrel::get_search_toggle_signal_path(), runtime / ".kavrel_search_toggle");
  EXPECT_TRUE(fs::is_directory(runtime));
  // While the runtime directory is available, the data directory is neither used nor created.
  EXPECT_FALSE(fs::exists(home.data_dir()));

  // An empty runtime directory counts as unset too, and the data directory takes over. It is
  // created with access for its owner only.
  home.set("XDG_RUNTIME_DIR", "");
  EXPECT_EQ(kavrel::get_search_toggle_signal_path(), home.data_dir() / ".kavrel_search_toggle");
  EXPECT_EQ(mode_of(home.data_dir()), 0700u);
  EXPECT_FALSE(fs::exists(home.data_dir() / ".kavrel_search_toggle")) << "only the directory is made";

  home.unset("XDG_RUNTIME_DIR");
  // Opens the existing directory to everyone so that the next call has to tighten it again. This
  // differs from load_config, which leaves the mode of an existing configuration directory as it
  // is.
  fs::permissions(home.data_dir(), fs::perms::all);
  EXPECT_EQ(kavrel::get_search_toggle_signal_path(), home.data_dir() / ".kavrel_search_toggle");
  EXPECT_EQ(mode_of(home.data_dir()), 0700u);
}

TEST(ConfigFormat, TwoSpaceIndentAsciiEscapesNoTrailingNewline) {
  Config config = Config::object();
  config["b"] = Config::array({"Ü", "😀", 1});
  // Set after "b" and expected after it, so the writer keeps insertion order and does not sort.
  // The empty list also shows that empty containers stay on one line.
  config["a"] = {{"x", 0.5}, {"y", Config::array()}};
  config["empty"] = Config::object();
  EXPECT_EQ(kavrel::format_config_text(config),
            "{\n"
            "  \"b\": [\n"
            "    \"\\u00dc\",\n"
            "    \"\\ud83d\\ude00\",\n"
            "    1\n"
            "  ],\n"
            "  \"a\": {\n"
            "    \"x\": 0.5,\n"
            "    \"y\": []\n"
            "  },\n"
            "  \"empty\": {}\n"
            "}");
}

// Two copies of the defaults exist, one in code and one as a file, and they must match byte for
// byte. Changing a default means updating both.
TEST(ConfigFormat, ShippedDefaultsAreTheBuiltInOnes) {
  const fs::path shipped = kavrel::get_shipped_default_config_path();
  ASSERT_TRUE(fs::is_regular_file(shipped)) << shipped;
  EXPECT_EQ(read_bytes(shipped), kavrel::format_config_text(kavrel::get_default_config()));
}

TEST(ConfigBootstrap, FirstLoadCreatesOwnerOnlyDirectoriesAndDefaults) {
  kavrel::test::TempHome home;
  // The parent is created beforehand and opened to everyone, so that the test can tell whether
  // loading restricts only the directory it owns.
  fs::create_directories(home.root() / ".config");
  fs::permissions(home.root() / ".config", fs::perms::all);

  const Config config = kavrel::load_config();

  const fs::path config_path = home.config_dir() / "config.json";
  ASSERT_TRUE(fs::is_regular_file(config_path));
  EXPECT_EQ(mode_of(home.config_dir()), 0700u);
  EXPECT_EQ(mode_of(home.data_dir()), 0700u);
  EXPECT_EQ(mode_of(home.root() / ".config"), 0777u) << "only the program's own directory is restricted";
  const fs::path shipped = kavrel::get_shipped_default_config_path();
  EXPECT_EQ(read_bytes(config_path), read_bytes(shipped));
  // The new file has the shipped file's time and mode as well as its bytes, so the first run must
  // copy it together with its attributes. Writing the defaults out from memory would give a new
  // time.
  EXPECT_EQ(fs::last_write_time(config_path), fs::last_write_time(shipped));
  EXPECT_EQ(mode_of(config_path), mode_of(shipped));

  EXPECT_EQ(config.size(), 32u);
  // The file on disk still has the shipped text, while the returned mapping has full paths:
  // relative file paths are placed under the data directory.
  EXPECT_EQ(config["database_path"], (home.data_dir() / "file_index.db").string());
  EXPECT_EQ(config["model_path"], (home.data_dir() / "models/Phi-4-mini-instruct-Q4_K_M.gguf").string());
  // Folders to watch come back as absolute paths under the home directory, not under the data
  // directory.
  EXPECT_EQ(config["watched_folders"],
            Config::array({(home.root() / "Documents").string(), (home.root() / "Downloads").string()}));
}

TEST(ConfigBootstrap, ExistingFileIsLeftAlone) {
  kavrel::test::TempHome home;
  const fs::path config_path = home.config_dir() / "config.json";
  write_bytes(config_path, R"({"watched_folders": ["/srv/docs"]})");
  // A mode that differs from the 0700 given to a new directory, so a change made by loading would
  // be noticed.
  fs::permissions(home.config_dir(), fs::perms::all);

  const Config config = kavrel::load_config();

  EXPECT_EQ(read_bytes(config_path), R"({"watched_folders": ["/srv/docs"]})")
      << "merged defaults are not written back";
  // Permissions are set only when the directory is created; one that already exists keeps the mode
  // its owner chose.
  EXPECT_EQ(mode_of(home.config_dir()), 0777u);
  // One key comes from the file and the other 31 are filled in from the defaults.
  EXPECT_EQ(config.size(), 32u);
  EXPECT_EQ(config.begin().key(), "watched_folders");
  EXPECT_EQ(config["watched_folders"], Config::array({"/srv/docs"}));
  EXPECT_EQ(config["digest_hour"], 9);
}

TEST(ConfigLoad, PathKeysResolvedAgainstDataDirAndTildeExpanded) {
  kavrel::test::TempHome home;
  // Covers the forms a path can take: with a tilde, absolute, relative, a bare tilde, and absent
  // from the file altogether.
  write_bytes(home.config_dir() / "config.json", R"({
    "watched_folders": ["~/Papers", "relative/stays", "~", "/abs/folder"],
    "database_path": "~/idx.db",
    "model_path": "/opt/models/m.gguf",
    "vision_model_path": "sub/v.gguf",
    "alert_last_sent_path": "~"
  })");

  const Config config = kavrel::load_config();
  const std::string home_text = home.root().string();
  const std::string data = home.data_dir().string();
  // The tilde is expanded instead of being joined to the data directory, which would give a path
  // with "~" in the middle.
  EXPECT_EQ(config["database_path"], home_text + "/idx.db");
  EXPECT_EQ(config["model_path"], "/opt/models/m.gguf");
  EXPECT_EQ(config["vision_model_path"], data + "/sub/v.gguf");
  // This key is not in the file, so the value shows that a merged default is resolved in the same
  // way as one the user wrote. Merging therefore has to come before resolution.
  EXPECT_EQ(config["vision_projector_path"], data + "/models/mmproj-model-f16.gguf");
  EXPECT_EQ(config["digest_last_sent_path"], data + "/digest_last_sent.json");
  EXPECT_EQ(config["alert_last_sent_path"], home_text);
  // Watched folders have the tilde expanded but are not resolved against the data directory, so
  // "relative/stays" comes back unchanged.
  EXPECT_EQ(config["watched_folders"],
            Config::array({home_text + "/Papers", "relative/stays", home_text, "/abs/folder"}));
}

TEST(ConfigLoad, AnEmptyModelPathNamesNoModelWhileOtherEmptyPathsResolve) {
  kavrel::test::TempHome home;
  write_bytes(home.config_dir() / "config.json",
              R"({"model_path": "", "vision_model_path": "", "vision_projector_path": "", "digest_last_sent_path": ""})");
  const Config config = kavrel::load_config();
  // An empty model path has to stay empty. Resolving it would give the data directory itself, and
  // a caller could no longer tell that no model was chosen.
  for (const char* key : {"model_path", "vision_model_path", "vision_projector_path"})
    EXPECT_EQ(config[key], "") << key;
  // Appending an empty path adds a trailing separator, so the expected value is the data directory
  // followed by a slash. It is built with the same operator to match exactly.
  EXPECT_EQ(config["digest_last_sent_path"], (home.data_dir() / "").string());
}

TEST(ConfigLoad, ParseErrorsNameFileAndPosition) {
  kavrel::test::TempHome home;
  const fs::path config_path = home.config_dir() / "config.json";
  struct Case {
    std::string text;
    std::string position;
  };
  const std::vector<Case> cases = {
      {"{\n  \"a\": 1,\n  oops\n}", ": line 3 column 3 (char 14)"},
      {"", ": line 1 column 1 (char 0)"},
      {"{\"Ü\": tru}", ": line 1 column 10 (char 9)"},
  };
  for (const auto& c : cases) {
    write_bytes(config_path, c.text);
    try {
      kavrel::load_config();
      // Reached only if loading accepted the broken text; without it a missing exception would
      // pass unnoticed.
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const ConfigError& e) {
      const std::string message = e.what();
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test.
      EXPECT_EQ(message.rfind("Failed to parse " + config_path.string() + ": ", 0), 0u) << message;
      // The length is compared first because the subtraction is unsigned and would wrap around for
      // a message shorter than the suffix.
      EXPECT_TRUE(message.size() > c.position.size() &&
                  message.compare(message.size() - c.position.size(), c.position.size(), c.position) == 0)
          << message;
      // The JSON library puts its own exception name into its messages; users should see only the
      // plain reason.
      EXPECT_EQ(message.find("json.exception"), std::string::npos) << message;
    }
    EXPECT_EQ(read_bytes(config_path), c.text) << "a broken file is never rewritten";
  }
}

TEST(ConfigLoad, TopLevelMustBeAnObjectAndRulesApply) {
  kavrel::test::TempHome home;
  const fs::path config_path = home.config_dir() / "config.json";
  // Valid JSON, but a list: it parses without error and must still be refused.
  write_bytes(config_path, "[1, 2]");
  EXPECT_THROW(kavrel::load_config(), ConfigError);

  // Well-formed JSON that breaks a validation rule. The message is the validator's own, without
  // the file name that parse errors carry.
  write_bytes(config_path, R"({"gpu_layers": 1.0})");
  try {
    kavrel::load_config();
    ADD_FAILURE();
  } catch (const ConfigError& e) {
    EXPECT_STREQ(e.what(), "Key 'gpu_layers' should be of type int, got float");
  }
  EXPECT_EQ(read_bytes(config_path), R"({"gpu_layers": 1.0})");
}

// A number read from text is stored as unsigned when it is not negative, unlike
// one set in code: every bound must hold for the file's own numbers.
TEST(ConfigLoad, RangeChecksHoldForNumbersReadFromTheFile) {
  kavrel::test::TempHome home;
  const fs::path config_path = home.config_dir() / "config.json";
  struct Case {
    const char* text;
    const char* expected;  // empty: loads
  };
  // The pairs sit directly on each lower bound: 255 fails and 256 loads, 0 fails and 1 loads. A
  // check written as a signed comparison of value minus bound could pass for values set in code
  // and fail for the unsigned ones read here.
  const std::vector<Case> cases = {
      {R"({"alert_days_ahead": 0})", "alert_days_ahead must be at least 1"},
      {R"({"alert_days_ahead": 1})", ""},
      {R"({"extract_memory_limit_mb": 255})", "extract_memory_limit_mb must be at least 256"},
      {R"({"extract_memory_limit_mb": 256})", ""},
      {R"({"extract_deadline_seconds": 0})", "extract_deadline_seconds must be at least 1"},
      {R"({"extract_deadline_seconds": 1})", ""},
      {R"({"max_ocr_pages": 0})", ""},
      {R"({"max_ocr_pages": -1})", "max_ocr_pages must be at least 0"},
      {R"({"gpu_layers": -1})", "gpu_layers must be non-negative"},
      {R"({"gpu_layers": 0})", ""},
      {R"({"digest_hour": 24})", "digest_hour must be between 0 and 23"},
      {R"({"digest_hour": 0})", ""},
      {R"({"digest_hour": 18446744073709551615})", "digest_hour must be between 0 and 23"},
      {R"({"indexing_schedules": [{"from_hour": 0, "to_hour": 24}]})",
       "indexing_schedules hours must be between 0 and 23"},
  };
  for (const auto& c : cases) {
    write_bytes(config_path, c.text);
    // Stays empty when loading succeeds, which is what an empty expected text stands for. Declared
    // inside the loop, so it cannot carry over an earlier message.
    std::string message;
    try {
      kavrel::load_config();
    } catch (const ConfigError& e) {
      message = e.what();
    }
    EXPECT_EQ(message, c.expected) << c.text;
  }
}

TEST(ConfigSave, NonAsciiFolderAndUnknownKeysSurviveSaveAndLoad) {
  kavrel::test::TempHome home;
  // The first load also creates the file and returns resolved paths, so the mapping saved below is
  // complete and valid.
  Config config = kavrel::load_config();
  const std::string folder = (home.root() / "Dokumente/Übersicht 日本 😀").string();
  config["watched_folders"] = Config::array({folder});
  // Neither this key nor the next belongs to the defaults. Saving and loading must keep both,
  // including the nested value, or data from other users of the file would be lost.
  config["command_port"] = 43000;
  config["some_future_key"] = {{"nested", Config::array({1, "ß"})}};
  kavrel::save_config(config);

  const std::string on_disk = read_bytes(home.config_dir() / "config.json");
  // The unsigned type is needed: where char is signed, a byte above 0x7F would be negative and
  // would pass the comparison.
  for (unsigned char c : on_disk) ASSERT_LT(c, 0x80) << "file must be plain ASCII";
  EXPECT_NE(on_disk.find("\\u00dcbersicht \\u65e5\\u672c \\ud83d\\ude00"), std::string::npos) << on_disk;
  EXPECT_EQ(on_disk, kavrel::format_config_text(config));

  const Config again = kavrel::load_config();
  // The round trip gives an equal mapping only because the paths were already absolute when saved,
  // so the second load has nothing left to resolve.
  EXPECT_EQ(again, config);
  EXPECT_EQ(again["watched_folders"][0], folder);
  EXPECT_EQ(again["command_port"], 43000);
  std::vector<std::string> saved_keys;
  std::vector<std::string> loaded_keys;
  // Both key lists are taken in stored order, so this also checks that the unknown keys stay at
  // the end where they were added.
  for (const auto& item : config.items()) saved_keys.push_back(item.key());
  for (const auto& item : again.items()) loaded_keys.push_back(item.key());
  EXPECT_EQ(loaded_keys, saved_keys);
}

TEST(ConfigSave, InvalidMappingWritesNothingAndPermissionsAreKept) {
  kavrel::test::TempHome home;
  Config config = kavrel::load_config();
  const fs::path config_path = home.config_dir() / "config.json";
  // Mode 0640 is set explicitly so that the check after saving has a known value to compare with,
  // one a user could have chosen to let a group read the file.
  fs::permissions(config_path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
                  fs::perm_options::replace);
  const std::string before = read_bytes(config_path);

  Config broken = config;
  // One out-of-range value in an otherwise valid copy. Validation has to come before the file is
  // opened for writing, or the old content would already be gone when the error is raised.
  broken["digest_hour"] = 30;
  EXPECT_THROW(kavrel::save_config(broken), ConfigError);
  EXPECT_EQ(read_bytes(config_path), before);

  config["digest_hour"] = 7;
  kavrel::save_config(config);
  EXPECT_EQ(kavrel::load_config()["digest_hour"], 7);
  // Replacing the content must not reset the mode to that of a new file.
  EXPECT_EQ(mode_of(config_path), 0640u);
  // Lists the whole directory after one failed and one successful save; config.json must be the
  // only entry.
  std::vector<fs::path> entries(fs::directory_iterator(home.config_dir()), fs::directory_iterator());
  EXPECT_EQ(entries, std::vector<fs::path>{config_path}) << "no temporary file is left behind";
}

TEST(ConfigSave, CreatesMissingConfigDirectory) {
  kavrel::test::TempHome home;
  // Neither level exists, so saving has to create the whole chain without a load having prepared
  // it.
  home.set("XDG_CONFIG_HOME", home.root() / "elsewhere/deeper");
  kavrel::save_config(kavrel::get_default_config());
  // The defaults are written exactly as passed in, with their relative paths: resolution belongs
  // to loading, not to saving.
  EXPECT_EQ(read_bytes(home.root() / "elsewhere/deeper/kavrel/config.json"),
            kavrel::format_config_text(kavrel::get_default_config()));
}

TEST(ConfigLoad, DirectoryThatCannotBeCreatedFails) {
  kavrel::test::TempHome home;
  // A regular file where a directory is expected makes creation fail whatever the user's
  // permissions are.
  write_bytes(home.root() / "not-a-dir", "x");
  home.set("XDG_CONFIG_HOME", home.root() / "not-a-dir");
  // The file system's own exception reaches the caller. It is not turned into ConfigError, so code
  // that catches only ConfigError will not handle this case.
  EXPECT_THROW(kavrel::load_config(), fs::filesystem_error);
}
