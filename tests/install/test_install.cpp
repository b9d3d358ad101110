// `cmake --install` of this build under /usr into a DESTDIR, checked as a
// user's system would meet it: the tree, the desktop and autostart entries,
// the user service, the manual pages, and the installed programs run from it.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "install/install_layout.h"
#include "support/run_program.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using kavrel::test::key_value;
using kavrel::test::ProgramResult;
using kavrel::test::read_file_text;
using kavrel::test::run_program;

namespace {

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// One installation for the whole suite, in a directory of its own.
class InstalledTree : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = (fs::temp_directory_path() / "kavrel-install-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    staging_ = new fs::path(pattern);
    const ProgramResult install =
        run_program(CMAKE_COMMAND_PATH,
                    {"-E", "env", "DESTDIR=" + staging_->string(), CMAKE_COMMAND_PATH, "--install",
                     KAVREL_BINARY_DIR, "--prefix", "/usr", "--component", "kavrel"},
                    std::chrono::seconds(120));
    ASSERT_EQ(install.status, 0) << install.out << install.err;
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(*staging_, ec);
    delete staging_;
  }

  static fs::path root() { return *staging_; }
  static std::string program(const std::string& name) { return (*staging_ / "usr/bin" / name).string(); }

  static inline fs::path* staging_ = nullptr;
};

TEST_F(InstalledTree, HoldsExactlyTheFilesOfTheLayout) {
  EXPECT_EQ(kavrel::test::files_below(root()), kavrel::test::installed_files());
}

TEST_F(InstalledTree, ProgramsStartFromTheTree) {
  kavrel::test::TempHome home;
  const ProgramResult version = run_program(program("kavrelcli"), {"--version"});
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.out, "Kavrel " KAVREL_VERSION "\n");

  const ProgramResult help = run_program(program("kavrel"), {"--help"});
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_EQ(help.out.rfind("usage: kavrel", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("File Indexer Search GUI"), std::string::npos) << help.out;
}

// The first load of the configuration copies the default from <bin>/../share/kavrel.
// The search window is the program that loads it first on a fresh home (the
// service's GPU detection writes its three keys into a new file before that);
// a key of our own in the installed copy tells it from the built-in defaults.
TEST_F(InstalledTree, WindowCopiesTheDefaultConfigurationInstalledBesideIt) {
  const fs::path shipped = root() / "usr/share/kavrel/config.json";
  const std::string original = read_file_text(shipped);
  std::string marked = original;
  const auto brace = marked.find('{');
  ASSERT_NE(brace, std::string::npos);
  marked.insert(brace + 1, "\n  \"installed_copy\": \"from share/kavrel\",");
  write_text(shipped, marked);

  kavrel::test::TempHome home;
  const fs::path user_config = home.config_dir() / "config.json";
  // Hidden and standalone, the window runs until it is ended.
  std::vector<std::string> args_text{program("kavrel"), "--start-hidden", "--no-splash"};
  std::vector<char*> args;
  for (auto& arg : args_text) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (read_file_text(user_config).find('}') == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  write_text(shipped, original);
  EXPECT_EQ(read_file_text(user_config), marked);
}

TEST_F(InstalledTree, OnceRunIndexesASmallTreeAndExits) {
  kavrel::test::TempHome home;
  const fs::path docs = home.root() / "docs";
  write_text(docs / "invoice.txt", "Invoice 42 from Acme for consulting.");
  write_text(docs / "notes/meeting.md", "# Meeting notes with Bob");
  write_text(docs / "photo.png", "not looked at: not a watched extension");
  // Stand-ins for the model files: present, so nothing is downloaded; not
  // loadable, so the run indexes with fallback descriptions.
  for (const char* name : {"text.gguf", "vision.gguf", "proj.gguf"})
    write_text(home.data_dir() / "models" / name, std::string(1 << 20, 'm'));
  write_text(home.config_dir() / "config.json",
             R"({"watched_folders": [")" + docs.string() +
                 R"("], "file_extensions": [".txt", ".md"], "model_path": "models/text.gguf",)"
                 R"( "vision_model_path": "models/vision.gguf", "vision_projector_path": "models/proj.gguf",)"
                 R"( "use_gpu": false, "download_models": false, "command_port": 0})");

  const ProgramResult once =
      run_program(program("kavrelcli"), {"--once", "--no-tray"}, std::chrono::seconds(120));
  ASSERT_EQ(once.status, 0) << once.out << once.err;
  EXPECT_NE(once.err.find("Scan complete. Exiting."), std::string::npos) << once.err;

  const ProgramResult stats = run_program(program("kavrelcli"), {"--stats"}, std::chrono::seconds(60));
  EXPECT_EQ(stats.status, 0) << stats.err;
  EXPECT_NE(stats.out.find("Total files indexed: 2\n"), std::string::npos) << stats.out;
  EXPECT_TRUE(fs::is_regular_file(home.data_dir() / "file_index.db"));
}

TEST_F(InstalledTree, DesktopEntriesValidateAndNameInstalledProgramsAndIcon) {
  ASSERT_STRNE(DESKTOP_FILE_VALIDATE_PATH, "")
      << "desktop-file-validate is missing (scripts/setup.sh installs it)";
  struct Entry {
    const char* path;
    const char* exec;  // the search window from the menu; the indexer with its tray at login
    const char* no_display;
  };
  for (const Entry& entry : {Entry{"usr/share/applications/kavrel.desktop", "kavrel", ""},
                             Entry{"etc/xdg/autostart/kavrelcli.desktop", "kavrelcli", "true"}}) {
    SCOPED_TRACE(entry.path);
    const fs::path file = root() / entry.path;
    const ProgramResult validate = run_program(DESKTOP_FILE_VALIDATE_PATH, {file.string()});
    EXPECT_EQ(validate.status, 0) << validate.out << validate.err;
    // Hints are allowed: the menu entry names two main categories on purpose.
    EXPECT_EQ(validate.out.find("error:"), std::string::npos) << validate.out;
    EXPECT_EQ(validate.out.find("warning:"), std::string::npos) << validate.out;

    const std::string text = read_file_text(file);
    EXPECT_EQ(key_value(text, "Exec"), entry.exec);
    EXPECT_EQ(access(program(entry.exec).c_str(), X_OK), 0);
    EXPECT_TRUE(fs::is_regular_file(root() / "usr/share/icons/hicolor/scalable/apps" /
                                    (key_value(text, "Icon") + ".svg")))
        << key_value(text, "Icon");
    EXPECT_EQ(key_value(text, "NoDisplay"), entry.no_display);
  }
  const std::string menu = read_file_text(root() / "usr/share/applications/kavrel.desktop");
  EXPECT_EQ(key_value(menu, "Categories"), "Utility;Office;");
}

TEST_F(InstalledTree, UserUnitRunsTheInstalledServiceHeadless) {
  const std::string unit = read_file_text(root() / "usr/lib/systemd/user/kavrel.service");
  EXPECT_EQ(key_value(unit, "ExecStart"), "/usr/bin/kavrelcli --no-tray");
  EXPECT_EQ(key_value(unit, "Restart"), "on-failure");
  EXPECT_EQ(key_value(unit, "WantedBy"), "default.target");

  if (std::string(SYSTEMD_ANALYZE_PATH).empty()) GTEST_SKIP() << "systemd-analyze is not installed";
  // The unit names /usr/bin/kavrelcli, which exists only inside the staging
  // tree: verify a copy that points there, with its manual page on MANPATH.
  kavrel::test::TempHome home;
  const fs::path copy = home.root() / "units/kavrel.service";
  write_text(copy, std::regex_replace(unit, std::regex("ExecStart=/usr/bin/"),
                                      "ExecStart=" + (root() / "usr/bin").string() + "/"));
  home.set("MANPATH", root() / "usr/share/man");
  const ProgramResult verify = run_program(SYSTEMD_ANALYZE_PATH, {"verify", "--user", copy.string()});
  if (verify.err.find("Failed to initialize manager") != std::string::npos)
    GTEST_SKIP() << "systemd-analyze cannot run here: " << verify.err;
  EXPECT_EQ(verify.status, 0) << verify.err;
  // Bad settings are only warned about; any output is a fault.
  EXPECT_EQ(verify.out + verify.err, "");
}

TEST_F(InstalledTree, ManualPagesRenderWithoutWarnings) {
  if (std::string(MAN_PATH).empty()) GTEST_SKIP() << "man is not installed";
  kavrel::test::TempHome home_for_man;
  for (const char* page : {"kavrelcli.1.gz", "kavrel.1.gz", "kavrel-extract.1.gz"}) {
    SCOPED_TRACE(page);
    // As lintian checks them: every warning of the formatter is reported.
    home_for_man.set("MANWIDTH", "80");
    const ProgramResult man = run_program(MAN_PATH, {"--warnings", "-E", "UTF-8", "-l", "-Tutf8",
                                                     (root() / "usr/share/man/man1" / page).string()});
    EXPECT_EQ(man.status, 0) << man.err;
    EXPECT_EQ(man.err, "");
    // The terminal rendering marks bold text by overstriking: "E\bE".
    std::string text;
    for (char c : man.out) {
      if (c == '\b' && !text.empty())
        text.pop_back();
      else
        text.push_back(c);
    }
    EXPECT_NE(text.find("EXIT STATUS"), std::string::npos);
  }
}

}  // namespace
