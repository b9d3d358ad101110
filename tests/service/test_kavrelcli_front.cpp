// kavrelcli as a small program in front of the service program: it answers
// the commands that only read the index without starting kavrel-service, and
// hands every other command to it in the same process. A copy of the built
// kavrelcli runs here beside a kavrel-service script that records how it was
// started, so that any hand-over shows.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/database.h"
#include "support/run_program.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using kavrel::test::ProgramResult;

namespace {

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

const std::string kSettledConfig =
    R"({"use_gpu": false, "gpu_layers": 0, "gpu_detection_version": 4, "command_port": 0})";

// The recording stand-in: its process id, the folder kavrelcli named, each
// argument, the first line of its standard input; then a line on each output
// stream and status 7, or death by SIGTERM when its first argument is
// --no-tray.
const std::string kServiceScript = R"(#!/bin/sh
{
  echo "pid $$"
  echo "dir $KAVREL_PROGRAM_DIR"
  for argument in "$@"; do echo "arg $argument"; done
  read -r line
  echo "stdin $line"
} > "$0.record"
echo "service out"
echo "service err" >&2
if [ "$1" = "--no-tray" ]; then kill -TERM $$; fi
exit 7
)";

// One process started the way a user starts it, with stdin from a file.
struct Started {
  pid_t pid = 0;
  int wait_status = 0;
  std::string out;
  std::string err;
};

class KavrelcliFront : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_);
    fs::copy_file(KAVRELCLI_PATH, front_);
    write_text(service_, kServiceScript);
    fs::permissions(front_, fs::perms::owner_all);
    fs::permissions(service_, fs::perms::owner_all);
  }

  ProgramResult front(const std::vector<std::string>& args) { return kavrel::test::run_program(front_, args); }

  Started front_with_input(const std::vector<std::string>& args, const std::string& input) {
    write_text(home_.root() / "stdin", input);
    std::vector<std::string> argv_text{front_.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const fs::path out = home_.root() / "out", err = home_.root() / "err";
    Started run;
    run.pid = fork();
    if (run.pid == 0) {
      dup2(open((home_.root() / "stdin").c_str(), O_RDONLY), 0);
      dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
      dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
      execv(argv[0], argv.data());
      _exit(126);
    }
    waitpid(run.pid, &run.wait_status, 0);
    run.out = read_text(out);
    run.err = read_text(err);
    return run;
  }

  bool service_ran() const { return fs::exists(record_); }
  std::string record() const { return read_text(record_); }

  kavrel::test::TempHome home_;
  const fs::path bin_ = home_.root() / "bin";
  const fs::path front_ = bin_ / "kavrelcli";
  const fs::path service_ = bin_ / "kavrel-service";
  const fs::path record_ = bin_ / "kavrel-service.record";
};

TEST_F(KavrelcliFront, AnswersReadOnlyCommandsWithoutTheServiceProgram) {
  write_text(home_.config_dir() / "config.json", kSettledConfig);
  const fs::path lease = home_.root() / "docs/lease.txt";
  write_text(lease, "x");
  {
    kavrel::FileDatabase db;
    db.upsert_file(lease, {{"summary", "Flat lease and its rent"}, {"document_type", "Identity & Legal"}}, "h1");
  }

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_part;
    std::string err_part;
  };
  const std::vector<Case> cases = {
      {{"--search", "rent"}, 0, lease.string() + "\n  Identity & Legal \u00B7 Flat lease and its rent\n", ""},
      {{"--search", "rent", "--json", "--verbose"}, 0, "\"summary\":\"Flat lease and its rent\"", ""},
      // A search with a command that changes the index still only searches.
      {{"--cleanup", "--search", "zebra"}, 0, "No results for: zebra\n", ""},
      {{"--stats"}, 0, "No running indexer found. Running maintenance command directly...\n", ""},
      {{"--stats", "--no-tray"}, 0, "Total files indexed: 1\n", ""},
      {{"--stats", "--config", "old.json"}, 0, "Total files indexed: 1\n", "--config is deprecated and ignored"},
      {{"--version"}, 0, "Kavrel ", ""},
      {{"--help"}, 0, "usage: kavrelcli [-h] [--version]", ""},
      {{"--search", "rent", "--limit", "0"}, 2, "", "kavrelcli: error: argument --limit"},
      {{"--no-such-option"}, 2, "", "usage: kavrelcli"},
  };
  for (const Case& c : cases) {
    const ProgramResult result = front(c.args);
    const std::string name = c.args.front() + " " + c.args.back();
    EXPECT_EQ(result.status, c.status) << name << "\n" << result.out << result.err;
    EXPECT_NE(result.out.find(c.out_part), std::string::npos) << name << "\n" << result.out;
    EXPECT_NE(result.err.find(c.err_part), std::string::npos) << name << "\n" << result.err;
    EXPECT_FALSE(service_ran()) << name << " started the service program:\n" << record();
  }
}

// Everything else, and --stats while the start-up device detection still has
// work to do, goes to the service program in the same process: its arguments
// unchanged, the standard streams shared, its exit status or signal the
// caller's.
TEST_F(KavrelcliFront, HandsEveryOtherCommandToTheServiceInTheSameProcess) {
  struct Case {
    std::string config;  // config.json's text; empty: no file
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {kSettledConfig, {}},
      {kSettledConfig, {"--no-tray", "--once"}},
      {kSettledConfig, {"--cleanup", "--verbose"}},
      {kSettledConfig, {"--reindex-file", "a  file with\ttabs.txt", "--stats"}},
      {kSettledConfig, {"--stats", "--redetect"}},
      {"", {"--stats"}},
      {R"({"use_gpu": true, "gpu_detection_version": 3})", {"--stats"}},
      {"{not json", {"--stats"}},
  };
  for (const Case& c : cases) {
    fs::remove(record_);
    fs::remove(home_.config_dir() / "config.json");
    if (!c.config.empty()) write_text(home_.config_dir() / "config.json", c.config);
    std::string name = c.config;
    for (const auto& arg : c.args) name += " " + arg;

    const Started run = front_with_input(c.args, "typed line\n");
    std::string expected = "pid " + std::to_string(run.pid) + "\ndir " + bin_.string() + "\n";
    for (const auto& arg : c.args) expected += "arg " + arg + "\n";
    expected += "stdin typed line\n";
    EXPECT_EQ(record(), expected) << name;
    EXPECT_EQ(run.out, "service out\n") << name;
    EXPECT_EQ(run.err, "service err\n") << name;
    if (!c.args.empty() && c.args.front() == "--no-tray") {
      EXPECT_TRUE(WIFSIGNALED(run.wait_status) && WTERMSIG(run.wait_status) == SIGTERM) << name;
    } else {
      EXPECT_TRUE(WIFEXITED(run.wait_status) && WEXITSTATUS(run.wait_status) == 7) << name;
    }
  }
}

TEST_F(KavrelcliFront, SaysSoWhenTheServiceProgramIsMissing) {
  write_text(home_.config_dir() / "config.json", kSettledConfig);
  fs::remove(service_);
  const ProgramResult result = front({"--cleanup"});
  EXPECT_EQ(result.status, 127);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "kavrelcli: cannot start the service program " + service_.string() +
                            ": No such file or directory\n");
}

// The point of the small program: none of the service's or the window's
// libraries is loaded when it starts.
TEST(KavrelcliProgram, LoadsNoneOfTheServicesLibraries) {
  FILE* pipe = popen(("ldd " + std::string(KAVRELCLI_PATH)).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string libraries;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe)) libraries += buffer;
  ASSERT_EQ(pclose(pipe), 0) << libraries;
  ASSERT_NE(libraries.find("libsqlite3"), std::string::npos) << libraries;
  for (const char* heavy : {"libQt6", "libmupdf", "libtesseract", "libvips", "libllama", "libggml", "libzip",
                            "libexpat", "libcurl", "libseccomp", "libdbus"}) {
    EXPECT_EQ(libraries.find(heavy), std::string::npos) << heavy << " is loaded:\n" << libraries;
  }
}

}  // namespace
