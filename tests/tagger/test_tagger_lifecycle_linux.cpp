// The stderr silencer over descriptor 2, as the llama.cpp backend's own
// chatter reaches it on Linux.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tagger_fixture.h"

namespace kavrel {
namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(StderrSilencer, SilencesDescriptorTwoAndRestoresIt) {
  test::TempHome home;
  const auto log_path = home.root() / "stderr.txt";
  const int saved = dup(2);
  const int file = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(dup2(file, 2), 0);
  close(file);
  {
    const auto guard = LLMTagger::_suppress_stderr();
    EXPECT_TRUE(guard->active());
    (void)!write(2, "hidden\n", 7);
  }
  (void)!write(2, "shown\n", 6);
  dup2(saved, 2);
  close(saved);
  EXPECT_EQ(read_file(log_path), "shown\n");
}

TEST(StderrSilencer, DoesNothingWithoutDescriptorTwo) {
  const int saved = dup(2);
  close(2);
  {
    const auto guard = LLMTagger::_suppress_stderr();
    EXPECT_FALSE(guard->active());
  }
  EXPECT_EQ(fcntl(2, F_GETFD), -1);  // still closed: nothing was put in its place
  dup2(saved, 2);
  close(saved);
}

}  // namespace
}  // namespace kavrel
