// The per-user lock as one process sees it; other processes are in
// tests/store/test_instance_lock.cpp.

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/instance_mutex.h"
#include "platform/scratch_dir.h"

using kavrel::platform::InstanceMutex;

TEST(InstanceMutex, OneHolderPerNameAndNamesAreIndependent) {
  kavrel::test::ScratchDir dir;
  auto folder = [&] { return dir.path(); };
  InstanceMutex first("kavrel_platform_test_a", folder);
  InstanceMutex second("kavrel_platform_test_a", folder);
  InstanceMutex other("kavrel_platform_test_b", folder);

  EXPECT_TRUE(first.try_take());
  EXPECT_TRUE(first.try_take()) << "a holder asking again still holds it";
  EXPECT_FALSE(second.try_take());
  EXPECT_TRUE(other.try_take());
}

TEST(InstanceMutex, AFolderThatCannotBeHadIsAnErrorNotAHolder) {
  // Only the file lock asks for its folder; the named mutex has none to fail.
  bool asked = false;
  InstanceMutex mutex("kavrel_platform_test_c", [&]() -> std::filesystem::path {
    asked = true;
    throw std::runtime_error("no folder");
  });
  try {
    EXPECT_TRUE(mutex.try_take());
    EXPECT_FALSE(asked);
  } catch (const std::runtime_error&) {
    EXPECT_TRUE(asked);
  }
}
