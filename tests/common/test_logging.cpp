// The service's log line format and level switch, read back from standard error.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "common/logging.h"
#include "support/temp_home.h"

namespace {

// Sends file descriptor 2 to a file for the object's life.
class StderrCapture {
 public:
  explicit StderrCapture(std::filesystem::path path) : path_(std::move(path)) {
    std::fflush(stderr);
    saved_ = dup(2);
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrCapture() { restore(); }
  std::string finish() {
    restore();
    std::ifstream in(path_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  std::filesystem::path path_;
  int saved_ = -1;
};

}  // namespace

TEST(Logging, LineFormatLevelNamesAndVerboseSwitch) {
  kavrel::test::TempHome home;
  StderrCapture capture(home.root() / "stderr.txt");
  kavrel::setup_logging();
  spdlog::debug("hidden at INFO");
  spdlog::info("plain {}", 1);
  spdlog::warn("careful");
  spdlog::error("broken: ü ✅");
  kavrel::set_verbose_logging(true);
  spdlog::debug("now shown");
  kavrel::set_verbose_logging(false);
  spdlog::debug("hidden again");
  const std::string text = capture.finish();

  const std::string stamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})";
  const std::regex expected("^" + stamp + " - INFO - plain 1\n" + stamp + " - WARNING - careful\n" + stamp +
                            " - ERROR - broken: ü ✅\n" + stamp + " - DEBUG - now shown\n$");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}
