// The built kavrelcli program: command line, exit statuses, output streams,
// start-up steps up to the configuration load.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/database.h"
#include "store/instance_lock.h"
#include "support/run_program.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using kavrel::test::ProgramResult;

namespace {

// Each test in this file runs the built binary through here as a separate process, so it can judge
// only the exit status, the two captured streams and the files left behind. KAVRELCLI_PATH is a
// macro the build has to define. Construct the TempHome before calling this: the tests look for
// the program's files under that home.
ProgramResult kavrelcli(const std::vector<std::string>& args) {
  return kavrel::test::run_program(KAVRELCLI_PATH, args);
}

// Binary mode keeps the bytes exact for the "not rewritten" comparisons. A file that cannot be
// opened yields an empty string instead of an error, so check that the file exists first where
// that difference matters.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces the content of an existing file. The stream is a temporary, closed at the end of its
// statement, so a program started on the next line reads the complete text. A failed write is not
// reported here.
void write_bytes(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// rfind with position 0 can match only at index 0, so the rest of a long output is never scanned.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Regex fragment for the time stamp that opens a log line, such as 2024-05-01 09:30:00. It checks
// the digit layout only, so 99 would pass as a month.
const std::string kStamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})";

// The GPU detection's own keys, as an earlier start left them: with these the
// start-up detection has nothing to do and neither prints nor writes.
const std::string kSettledDetection = R"("use_gpu": false, "gpu_layers": 0, "gpu_detection_version": 4)";

}  // namespace

TEST(KavrelcliCommandLine, HelpShowsOptionsDescriptionAndExamplesVerbatim) {
  kavrel::test::TempHome home;
  const ProgramResult result = kavrelcli({"--help"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(starts_with(result.out, "usage: kavrelcli [-h] [--version]")) << result.out;
  EXPECT_NE(result.out.find("\nKavrel - Background indexing service\n"), std::string::npos);
  // Each fragment is looked up on its own, which leaves column widths and the order of the options
  // free. The words inside one fragment must stay together on one output line.
  for (const char* help :
       {"DEPRECATED: Configuration is always loaded from the", "--reindex-file FILE_PATH",
        "Force reindex a single file (ignores hash check)", "Enable verbose logging (DEBUG level)",
        "Re-run hardware detection (clears cached GPU setting", "--config CONFIG, -c CONFIG",
        "--verbose, -v"}) {
    EXPECT_NE(result.out.find(help), std::string::npos) << help;
  }
  const std::string examples =
      "\nExamples:\n"
      "  # Start indexer with system tray (default)\n"
      "  kavrelcli\n"
      "\n"
      "  # Start indexer without system tray (headless/server)\n"
      "  kavrelcli --no-tray\n"
      "\n"
      "  # Run maintenance commands\n"
      "  kavrelcli --cleanup              # Remove missing files from database\n"
      "  kavrelcli --reindex              # Index new/changed files (unchanged files are skipped)\n"
      "  kavrelcli --reindex-force        # Force re-index of every watched file, even unchanged ones\n"
      "  kavrelcli --stats                # Show detailed statistics\n"
      "  kavrelcli --reindex-file /path/to/file.pdf  # Reindex single file\n"
      "\n"
      "  # Search the index (works whether or not the service runs)\n"
      "  kavrelcli --search \"annual report\" --limit 10\n"
      "  kavrelcli --search invoice --json  # one JSON object per line\n"
      "\n"
      "  # Run once (no watching, just scan and exit)\n"
      "  kavrelcli --once\n";
  // Guards the subtraction below: sizes are unsigned, so an output shorter than the examples would
  // wrap to a huge offset and make substr throw.
  ASSERT_GE(result.out.size(), examples.size());
  // Comparing the tail also proves that nothing is printed after the examples.
  EXPECT_EQ(result.out.substr(result.out.size() - examples.size()), examples);
  EXPECT_FALSE(fs::exists(home.config_dir())) << "--help acts on nothing";
}

TEST(KavrelcliCommandLine, VersionAndAbbreviations) {
  kavrel::test::TempHome home;
  // --vers is about as short as this abbreviation can get: --ver would fit both --version and
  // --verbose, and an ambiguous prefix is an error.
  for (const char* spelling : {"--version", "--vers"}) {
    const ProgramResult result = kavrelcli({spelling});
    EXPECT_EQ(result.status, 0) << spelling;
    EXPECT_EQ(result.out, "Kavrel 0.1.12\n");
    EXPECT_EQ(result.err, "");
  }
  // --stat is --stats: a maintenance run, carried out directly when no service answers.
  const ProgramResult stats = kavrelcli({"--stat"});
  EXPECT_EQ(stats.status, 0);
  // Searched for anywhere rather than at the start, because in a fresh home the GPU detection
  // prints its own line first.
  EXPECT_NE(stats.out.find("No running indexer found. Running maintenance command directly...\n\n"),
            std::string::npos)
      << stats.out;
  EXPECT_NE(stats.out.find("DATABASE STATISTICS"), std::string::npos) << stats.out;
}

TEST(KavrelcliCommandLine, BadOptionsPrintUsageAndErrorOnStderrWithStatus2) {
  kavrel::test::TempHome home;
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // An abbreviation is refused when several options share it, and the message lists the candidates
  // in a fixed order: --reindex-f fits two options, --re fits four. In the --stats --config case a
  // valid command comes first, yet the empty stdout shows that it is not carried out once a later
  // argument is wrong.
  const std::vector<Case> cases = {
      {{"--reindex-f"},
       "kavrelcli: error: ambiguous option: --reindex-f could match --reindex-force, --reindex-file\n"},
      {{"--re"},
       "kavrelcli: error: ambiguous option: --re could match --reindex, --reindex-force, --reindex-file, "
       "--redetect\n"},
      {{"--frobnicate"}, "kavrelcli: error: unrecognized arguments: --frobnicate\n"},
      {{"stray"}, "kavrelcli: error: unrecognized arguments: stray\n"},
      {{"--reindex-file"}, "kavrelcli: error: argument --reindex-file: expected one argument\n"},
      {{"--stats", "--config"}, "kavrelcli: error: argument --config/-c: expected one argument\n"},
      {{"-c"}, "kavrelcli: error: argument --config/-c: expected one argument\n"},
  };
  for (const auto& c : cases) {
    const ProgramResult result = kavrelcli(c.args);
    EXPECT_EQ(result.status, 2) << c.args[0];
    EXPECT_EQ(result.out, "") << c.args[0];
    EXPECT_TRUE(starts_with(result.err, "usage: kavrelcli [-h]")) << result.err;
    // Same unsigned guard as in the help test. Being an ASSERT inside the loop, a failure here
    // also skips the remaining cases.
    ASSERT_GE(result.err.size(), c.error.size());
    EXPECT_EQ(result.err.substr(result.err.size() - c.error.size()), c.error);
  }
  // One check after the loop covers all the cases, since they share one home: a directory made by
  // any of them would still be there.
  EXPECT_FALSE(fs::exists(home.config_dir()));
}

TEST(KavrelcliStartup, FirstRunDetectsOnceAndCreatesConfig) {
  kavrel::test::TempHome home;
  const ProgramResult first = kavrelcli({"--stats"});
  EXPECT_EQ(first.status, 0);
  // The prefix spans two lines on purpose: detection must come first and the maintenance message
  // must follow it directly.
  EXPECT_TRUE(starts_with(first.out, "No compatible GPU detected\nNo running indexer found.")) << first.out;
  EXPECT_TRUE(fs::is_regular_file(home.config_dir() / "config.json"));
  // The program has already exited at this point, so the lock file outlives the run. Its presence
  // alone does not mean that a maintenance command is active.
  EXPECT_TRUE(fs::is_regular_file(home.runtime_dir() / "kavrelcli_maintenance.lock"));
  // The detection is settled: a second start neither prints it nor rewrites the file.
  const auto written = read_bytes(home.config_dir() / "config.json");
  const ProgramResult second = kavrelcli({"--stats"});
  EXPECT_TRUE(starts_with(second.out, "No running indexer found.")) << second.out;
  EXPECT_EQ(read_bytes(home.config_dir() / "config.json"), written);
}

TEST(KavrelcliStartup, MissingWatchedFolderIsAConfigurationError) {
  kavrel::test::TempHome home;
  // With the three model files present and downloads switched off, the absent folder is the only
  // configured path that does not exist, so the error can be pinned on it. Each file is 1 << 20 =
  // 1,048,576 bytes of filler, not a real model.
  const fs::path models = home.root() / "models";
  for (const char* name : {"text.gguf", "vision.gguf", "proj.gguf"}) {
    fs::create_directories(models);
    std::ofstream(models / name) << std::string(1 << 20, 'x');
  }
  // Paths are pasted into the JSON without escaping, so the temporary root must not contain quotes
  // or backslashes. The same holds for the other configurations built this way below.
  write_bytes(home.config_dir() / "config.json",
              "{" + kSettledDetection + R"(, "watched_folders": [")" + (home.root() / "absent").string() +
                  R"("], "model_path": ")" + (models / "text.gguf").string() +
                  R"(", "vision_model_path": ")" + (models / "vision.gguf").string() +
                  R"(", "vision_projector_path": ")" + (models / "proj.gguf").string() +
                  R"(", "download_models": false, "command_port": 0})");
  // Without --once this asks for the lasting service, so the call returns only because the
  // configuration is rejected.
  const ProgramResult result = kavrelcli({"--no-tray"});
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_NE(result.err.find(" - ERROR - Configuration error: Folder does not exist: " +
                            (home.root() / "absent").string()),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("Please ensure " + (home.config_dir() / "config.json").string() +
                            " exists (it will be created automatically)"),
            std::string::npos)
      << result.err;
}

// The index, the token and the models are the user's alone from the first
// start on, even where a download or a loose umask made the directories first;
// a once-through run without models indexes and says what waits.
TEST(KavrelcliStartup, DirectoriesAreOwnerOnlyAndAOnceRunSaysWhatWaits) {
  kavrel::test::TempHome home;
  const fs::path docs = home.root() / "docs";
  write_bytes(docs / "lease.txt", "A lease for flat 4, signed in May.");
  // The umask is inherited by the program started below, and it also loosens what this test
  // creates: 0777 masked with 002 gives 0775. It belongs to the whole test process, so it is put
  // back right after the run and before the checks, or later tests would inherit it.
  const mode_t previous = ::umask(002);
  fs::create_directories(home.data_dir() / "models");
  // Sets the mode outright instead of relying on the umask, so that the program certainly meets
  // directories that are too open and has to tighten them.
  for (const auto& dir : {home.data_dir(), home.data_dir() / "models"})
    fs::permissions(dir, fs::perms(0775), fs::perm_options::replace);
  write_bytes(home.config_dir() / "config.json",
              "{" + kSettledDetection + R"(, "watched_folders": [")" + docs.string() +
                  R"("], "download_models": false, "command_port": 0})");
  const ProgramResult result = kavrelcli({"--no-tray", "--once"});
  ::umask(previous);
  EXPECT_EQ(result.status, 0) << result.err;
  // Equality means exactly 0700, with no group or other bits left. The configuration directory is
  // included because write_bytes created it under the loose umask.
  for (const auto& dir : {home.config_dir(), home.data_dir(), home.data_dir() / "models"})
    EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all) << dir;
  EXPECT_TRUE(result.out.ends_with("Files waiting for a model: 1 for the text model, 0 for the vision model.\n"))
      << result.out;
}

// A once-through run leaves the downloads to the service: with downloads on,
// it says where the missing models go rather than that they are queued.
TEST(KavrelcliStartup, AOnceRunDoesNotPromiseADownload) {
  kavrel::test::TempHome home;
  const fs::path docs = home.root() / "docs";
  write_bytes(docs / "lease.txt", "A lease for flat 4, signed in May.");
  // Differs from the configuration in the test before by leaving out download_models, which leaves
  // downloads at their default, on.
  write_bytes(home.config_dir() / "config.json",
              "{" + kSettledDetection + R"(, "watched_folders": [")" + docs.string() + R"("], "command_port": 0})");
  const ProgramResult result = kavrelcli({"--no-tray", "--once"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err.find("download queued"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("Text model missing (this run does not download it): put Phi-4-mini-instruct-Q4_K_M.gguf in " +
                            (home.data_dir() / "models").string()),
            std::string::npos)
      << result.err;
  // Looks at the disk as well as the wording: a partial file beside the expected name would mean
  // that a download had begun.
  EXPECT_FALSE(fs::exists(home.data_dir() / "models" / "Phi-4-mini-instruct-Q4_K_M.gguf.part"));
}

TEST(KavrelcliStartup, VerboseAndDeprecatedConfigAreLoggedOnStderr) {
  kavrel::test::TempHome home;
  // --conf is accepted as an abbreviation of --config, and the warning still gives the full name.
  const ProgramResult result =
      kavrelcli({"-v", "--conf", (home.root() / "ignored.json").string(), "--redetect"});
  EXPECT_EQ(result.status, 0) << "--redetect ends the run";
  // An exact match, so --redetect prints its finding and nothing from a later stage, such as the
  // search for a running indexer.
  EXPECT_EQ(result.out, "No compatible GPU detected\n");
  // Fixes the order: the verbose notice, then the deprecation warning, then any number of DEBUG
  // lines, including none. Another WARNING or an ERROR makes the match fail. The path goes into
  // the pattern unescaped, so its dots match any character and a temporary root with regex symbols
  // such as + would upset it.
  const std::regex expected(
      "^" + kStamp + " - DEBUG - Verbose logging enabled\n" + kStamp +
      " - WARNING - --config is deprecated and ignored. Configuration is always loaded from " +
      (home.config_dir() / "config.json").string() + "\n(" + kStamp + " - DEBUG - [^\n]*\n)*$");
  EXPECT_TRUE(std::regex_match(result.err, expected)) << result.err;
  EXPECT_FALSE(fs::exists(home.root() / "ignored.json")) << "the --config value is never used";
}

TEST(KavrelcliStartup, RedetectWinsOverMaintenance) {
  kavrel::test::TempHome home;
  const ProgramResult result = kavrelcli({"--redetect", "--stats"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
}

TEST(KavrelcliStartup, SecondServiceSeesTheLockAndChangesNothing) {
  kavrel::test::TempHome home;
  // The test process itself plays the running service and holds the lock until this object is
  // destroyed. It is declared after the home, so it is destroyed before it.
  kavrel::SingleInstance running("kavrelcli");
  // Has to stop the test: if the lock were not held here, the program below could start as a real
  // service and not return.
  ASSERT_FALSE(running.is_already_running());
  // Settled detection has nothing to print, which is what lets stdout be compared with a single
  // exact line.
  const std::string settled = "{" + kSettledDetection + "}";
  write_bytes(home.config_dir() / "config.json", settled);

  const ProgramResult result = kavrelcli({"--no-tray"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "Indexer is already running.\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(read_bytes(home.config_dir() / "config.json"), settled);
  EXPECT_FALSE(fs::exists(home.data_dir() / "command.token")) << "no token rewrite";
}

TEST(KavrelcliStartup, BadConfigurationFailsWithStatus1AndIsNotRewritten) {
  kavrel::test::TempHome home;
  const fs::path config_path = home.config_dir() / "config.json";
  struct Case {
    std::string text;
    std::string message;  // after "Failed to load configuration: "
  };
  // Four ways to fail, in the order of the loading steps: broken JSON, valid JSON that is not an
  // object, a value one past its range (23 is the last hour allowed), and a number given as a
  // string. The last two carry the settled detection keys, so the detection stays quiet for them.
  const std::vector<Case> cases = {
      {"{\"watched_folders\": [", "Failed to parse " + config_path.string() + ": "},
      {"\"just text\"", "Invalid configuration in " + config_path.string()},
      {R"({"digest_hour": 24, )" + kSettledDetection + "}", "digest_hour must be between 0 and 23"},
      {R"({"max_file_size_mb": "50", )" + kSettledDetection + "}",
       "Key 'max_file_size_mb' should be one of (int, float), got str"},
  };
  for (const auto& c : cases) {
    write_bytes(config_path, c.text);
    // Taken after the test's own write and before the run. Together with the byte comparison it
    // also catches a rewrite with identical content.
    const auto written = fs::last_write_time(config_path);
    const ProgramResult result = kavrelcli({});
    EXPECT_EQ(result.status, 1) << c.text;
    // A file the detection cannot read is left alone; it says so, then the load fails.
    EXPECT_TRUE(result.out == "" || result.out == "No compatible GPU detected\n") << result.out;
    // Allows one optional warning from the detection and then exactly one error line, because the
    // dot does not match a newline. The expected message is checked separately with a plain find,
    // since it can hold paths and parentheses that a regex would interpret.
    const std::regex line("^(" + kStamp + " - WARNING - Could not read [^\n]*\n)?" + kStamp +
                          " - ERROR - Failed to load configuration: .*\n$");
    EXPECT_TRUE(std::regex_match(result.err, line)) << result.err;
    EXPECT_NE(result.err.find("Failed to load configuration: " + c.message), std::string::npos) << result.err;
    EXPECT_EQ(read_bytes(config_path), c.text);
    EXPECT_EQ(fs::last_write_time(config_path), written);
  }
}

TEST(KavrelcliStartup, UncreatableDirectoriesFailClearly) {
  kavrel::test::TempHome home;
  // A regular file where a directory is needed: nothing can be created beneath it, whatever the
  // user's permissions.
  write_bytes(home.root() / "blocker", "x");

  // The start-up detection is the first to need the configuration directory.
  home.set("XDG_CONFIG_HOME", home.root() / "blocker");
  ProgramResult result = kavrelcli({});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find(" - ERROR - Fatal error: "), std::string::npos) << result.err;
  EXPECT_NE(result.err.find((home.root() / "blocker").string()), std::string::npos) << result.err;

  // Makes the configuration directory creatable again, so that the start gets past the detection
  // and the next failure comes from the runtime directory.
  home.set("XDG_CONFIG_HOME", home.root() / ".config");

  home.set("XDG_RUNTIME_DIR", home.root() / "blocker/run");
  result = kavrelcli({});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find(" - ERROR - Fatal error: "), std::string::npos) << result.err;
  EXPECT_NE(result.err.find((home.root() / "blocker/run").string()), std::string::npos) << result.err;
}

// --search reads the index directly: no service, no model, no hardware probe.
TEST(KavrelcliSearch, PrintsTheWindowsResultsAsTextOrOneJsonObjectPerLine) {
  kavrel::test::TempHome home;
  const fs::path docs = home.root() / "docs";
  fs::create_directories(docs);
  // The files hold only an x. The searchable words are put straight into the index below, so a hit
  // proves that the search reads the index and not the documents.
  std::ofstream(docs / "lease.txt") << "x";
  std::ofstream(docs / "note.txt") << "x";
  {
    // The inner block destroys this database object before the program opens the same index.
    kavrel::FileDatabase db;
    // Found by its summary and by its text: one result, first, with the passage.
    db.upsert_file(docs / "lease.txt",
                   {{"summary", "Flat lease and its rent"}, {"document_type", "Identity & Legal"}}, "h1");
    // The line break inside the passage is deliberate: the text listing turns it into a space,
    // while the JSON snippet keeps it.
    db.write_content_only(docs / "lease.txt", "The tenant pays the rent\non the first day");
    // Text without metadata: the listing shows such a file under "other" and as waiting for the
    // model.
    db.write_extracted(docs / "note.txt", nlohmann::ordered_json::object(), "h2", "a note on the rent due",
                       "m");
  }

  const ProgramResult text = kavrelcli({"--search", "rent"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, (docs / "lease.txt").string() +
                          "\n"
                          "  Identity & Legal \u00B7 Flat lease and its rent\n"
                          "  The tenant pays the [rent] on the first day\n" +
                          (docs / "note.txt").string() +
                          "\n"
                          "  other \u00B7 (Waiting for the model)\n"
                          "  a note on the [rent] due\n");

  const ProgramResult json_lines = kavrelcli({"--search", "rent", "--json", "--limit", "1"});
  EXPECT_EQ(json_lines.status, 0) << json_lines.err;
  // Two files match, so one line proves that --limit is applied. A line break within the snippet
  // must stay escaped, or one object would spread over two lines.
  ASSERT_EQ(std::count(json_lines.out.begin(), json_lines.out.end(), '\n'), 1) << json_lines.out;
  const auto line = nlohmann::ordered_json::parse(json_lines.out);
  EXPECT_EQ(line["path"], (docs / "lease.txt").string());
  EXPECT_EQ(line["summary"], "Flat lease and its rent");
  EXPECT_EQ(line["snippet"], "The tenant pays the rent\non the first day");
  // A pair is offset and length within the snippet: "The tenant pays the " takes up positions 0 to
  // 19, so "rent" starts at 20 and is 4 long.
  EXPECT_EQ(line["highlights"], nlohmann::ordered_json::parse("[[20, 4]]"));
  EXPECT_EQ(line["waiting_for_model"], false);

  EXPECT_EQ(kavrelcli({"--search", "zebra"}).out, "No results for: zebra\n");
  // The query is echoed as every other console text: control characters escaped.
  EXPECT_EQ(kavrelcli({"--search", "zebra\x1b]0;owned\x07\n"}).out, "No results for: zebra\\x1b]0;owned\\x07\\x0a\n");
  // No results means no lines at all, so a reader of the JSON output needs no special case for the
  // message that the text form prints.
  EXPECT_EQ(kavrelcli({"--search", "zebra", "--json"}).out, "");
  // Zero is refused as a usage error with status 2, not taken as "no limit" or as an empty result.
  const ProgramResult bad = kavrelcli({"--search", "rent", "--limit", "0"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("--limit"), std::string::npos);
}

// File names and summaries come from documents anyone may have sent: the
// listing shows their control characters escaped instead of writing them to
// the terminal, while --json keeps the exact name.
TEST(KavrelcliSearch, ControlCharactersInNamesAndSummariesNeverReachTheTerminal) {
  kavrel::test::TempHome home;
  const fs::path docs = home.root() / "docs";
  fs::create_directories(docs);
  // ESC ]0; up to BEL is the terminal sequence that sets the window title. Printed raw, this file
  // name would act on the terminal instead of being shown.
  const fs::path file = docs / "bill\x1b]0;owned\x07.txt";
  std::ofstream(file) << "x";
  {
    kavrel::FileDatabase db;
    // ESC [2J clears the screen, so the summary carries a control sequence of its own beside the
    // one in the name.
    db.upsert_file(file, {{"summary", "Rent \x1b[2Jdue"}, {"document_type", "other"}}, "h1");
  }
  const ProgramResult text = kavrelcli({"--search", "rent"});
  EXPECT_EQ(text.status, 0) << text.err;
  // The doubled backslashes stand for visible text: one ESC byte comes out as the four characters
  // \x1b.
  EXPECT_EQ(text.out, (docs / "bill\\x1b]0;owned\\x07.txt").string() + "\n  other \u00B7 Rent \\x1b[2Jdue\n");
  const auto line = nlohmann::ordered_json::parse(kavrelcli({"--search", "rent", "--json"}).out);
  // Parsing the JSON gives back the original bytes, so a script can open the file by the path it
  // received.
  EXPECT_EQ(line["path"], file.string());
}

// --verbose adds the failure's type and the stack where it was thrown; without
// it the error line stands alone.
TEST(KavrelcliStartup, VerboseFailuresCarryDetailsAndTheStackWhereTheyWereThrown) {
  kavrel::test::TempHome home;
  write_bytes(home.root() / "blocker", "x");
  home.set("XDG_CONFIG_HOME", home.root() / "blocker");
  const ProgramResult plain = kavrelcli({});
  // The same failure as the run before, so the option alone accounts for any difference in stderr.
  const ProgramResult verbose = kavrelcli({"--verbose"});
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(verbose.status, 1);
  EXPECT_NE(plain.err.find(" - ERROR - Fatal error: "), std::string::npos) << plain.err;
  EXPECT_EQ(plain.err.find("Details: "), std::string::npos) << plain.err;
  // A search rather than a full match, because verbose runs log other lines before the failure.
  // From the error line on, the lines must follow one another without a gap down to the first
  // frame, #0.
  const std::regex detailed(" - ERROR - Fatal error: [^\n]*\n" + kStamp + " - ERROR - Details: [^\n]+\n" +
                            kStamp + " - ERROR - Stack trace \\(where it was thrown, innermost first\\):\n" +
                            kStamp + " - ERROR -   #0 [^\n]+\n");
  EXPECT_TRUE(std::regex_search(verbose.err, detailed)) << verbose.err;

  // A maintenance run that cannot open its index.
  home.set("XDG_CONFIG_HOME", home.root() / ".config");
  write_bytes(home.config_dir() / "config.json", "{" + kSettledDetection + "}");
  // 4096 copies of one letter lack the header of an SQLite file, so the index exists but cannot be
  // read as a database. The settled configuration written before it lets the run get as far as the
  // maintenance command.
  write_bytes(home.data_dir() / "file_index.db", std::string(4096, 'n'));
  const ProgramResult maintenance = kavrelcli({"--cleanup", "--verbose"});
  EXPECT_EQ(maintenance.status, 1);
  // Maintenance failures have their own wording in place of "Fatal error", but the same details
  // and stack must follow.
  const std::regex maintenance_details(" - ERROR - Maintenance command failed: [^\n]*\n" + kStamp +
                                       " - ERROR - Details: [^\n]*\n" + kStamp + " - ERROR - Stack trace ");
  EXPECT_TRUE(std::regex_search(maintenance.err, maintenance_details)) << maintenance.err;
}
