/*
 * Checks that hand_over, given a program that does not exist, returns no status and leaves a
 * reason in the caller's error text.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/hand_over.h"
#include "scratch_dir.h"

namespace {

TEST(HandOver, MissingProgramReturnsTheSystemsReason) {
  kavrel::test::ScratchDir scratch;
  std::string error;
  const auto status = kavrel::platform::hand_over(scratch.path() / kavrel::platform::program_file_name("absent"),
                                                  {"absent", "--reindex"}, error);
  EXPECT_FALSE(status.has_value());
  EXPECT_FALSE(error.empty());
}

}  // namespace
