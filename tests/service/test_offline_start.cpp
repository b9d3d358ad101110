// A service told not to download its models opens no network connection,
// and still indexes and answers searches. Checked on the real program, run
// in a network namespace of its own (no interface up) under strace, which
// records every socket it makes and every connection it tries; the same run
// with downloads allowed shows what the record looks like when it does try.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/channel_support.h"
#include "store/config_loader.h"
#include "support/run_program.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace kavrel {
namespace {

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(part) != std::string::npos) lines.push_back(line);
  return lines;
}

// The connections tried to an Internet address, IPv4 or IPv6.
std::vector<std::string> inet_connects(const std::string& trace) {
  std::vector<std::string> found;
  for (const auto& line : lines_with(trace, "connect("))
    if (line.find("sa_family=AF_INET") != std::string::npos) found.push_back(line);
  return found;
}

// kavrelcli --no-tray in a network namespace with no interface up, under
// strace, in a process group of its own so that one signal ends it all.
class IsolatedService {
 public:
  IsolatedService(const fs::path& trace, const fs::path& output) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int in = ::open("/dev/null", O_RDONLY);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execlp("unshare", "unshare", "-n", "strace", "-f", "-qq", "-e", "trace=socket,connect,bind", "-o",
               trace.c_str(), KAVRELCLI_PATH, "--no-tray", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
  }
  ~IsolatedService() { stop(); }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // The service itself, strace's child, ends on the same signal.
    for (int i = 0; i < 300 && ::kill(-pid_, 0) == 0; ++i) std::this_thread::sleep_for(100ms);
    ::kill(-pid_, SIGKILL);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

class OfflineStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    docs_ = home_.root() / "docs";
    test::write_text(docs_ / "invoice.txt", "Invoice 42 from Acme Tools for twelve hammers.");
  }

  void write_config(bool download_models) {
    Config config = get_default_config();
    config["watched_folders"] = {docs_.string()};
    config["file_extensions"] = {".txt"};
    config["use_gpu"] = false;
    config["command_port"] = test::free_port();
    config["download_models"] = download_models;
    test::write_text(home_.config_dir() / "config.json", format_config_text(config));
  }

  // The search's JSON line for the invoice, once the service has indexed it.
  std::string wait_until_searchable() {
    for (int i = 0; i < 600; ++i) {
      const auto run = test::run_program(KAVRELCLI_PATH, {"--search", "hammers", "--json"});
      if (run.status == 0 && run.out.find("invoice.txt") != std::string::npos &&
          run.out.find("\"waiting_for_model\":true") != std::string::npos)
        return run.out;
      std::this_thread::sleep_for(100ms);
    }
    return {};
  }

  test::TempHome home_;
  fs::path docs_;
};

TEST_F(OfflineStartTest, WithoutDownloadsNoConnectionIsEverTried) {
  write_config(false);
  const fs::path trace = home_.root() / "trace.txt";
  IsolatedService service(trace, home_.root() / "service.out");
  const std::string found = wait_until_searchable();
  // Give the service time to look for its models and settle into waiting.
  std::this_thread::sleep_for(2s);
  service.stop();

  EXPECT_NE(found, "") << "the file was indexed and searchable without any model\n"
                       << read_text(home_.root() / "service.out");
  const std::string recorded = read_text(trace);
  ASSERT_FALSE(lines_with(recorded, "socket(").empty()) << "strace recorded the service's calls";
  EXPECT_TRUE(inet_connects(recorded).empty()) << recorded;
  // The one Internet socket is the command channel's, bound to 127.0.0.1 and never connected.
  const auto inet_sockets = lines_with(recorded, "socket(AF_INET");
  const auto loopback_binds = lines_with(recorded, "inet_addr(\"127.0.0.1\")");
  EXPECT_LE(inet_sockets.size(), 1u) << recorded;
  EXPECT_EQ(inet_sockets.size(), lines_with(recorded, "bind(").size()) << recorded;
  EXPECT_EQ(loopback_binds.size(), lines_with(recorded, "bind(").size()) << recorded;
  EXPECT_NE(read_text(home_.root() / "service.out").find("Text model missing (downloads are off): put "
                                                          "Phi-4-mini-instruct-Q4_K_M.gguf in " +
                                                          (home_.data_dir() / "models").string()),
            std::string::npos)
      << read_text(home_.root() / "service.out");
}

// The same start with downloads allowed: the attempt shows in the record
// (the name lookup or the connection), so the check above can see one.
TEST_F(OfflineStartTest, WithDownloadsTheAttemptShowsInTheRecord) {
  write_config(true);
  const fs::path trace = home_.root() / "trace.txt";
  IsolatedService service(trace, home_.root() / "service.out");
  bool tried = false;
  for (int i = 0; i < 600 && !tried; ++i) {
    std::this_thread::sleep_for(100ms);
    tried = !inet_connects(read_text(trace)).empty();
  }
  const std::string found = wait_until_searchable();
  service.stop();
  EXPECT_TRUE(tried) << read_text(trace);
  EXPECT_NE(found, "") << "indexing goes on while the network fails";
  EXPECT_NE(read_text(home_.root() / "service.out").find("Models not downloaded yet: no network; next try in "),
            std::string::npos)
      << read_text(home_.root() / "service.out");
}

}  // namespace
}  // namespace kavrel
