/*
 * Checks FolderWatch with names given as wide literals, which Windows paths hold natively, so no
 * text conversion comes between the test and the file system. The watch's callback records changes
 * in a Seen, and the test makes one change at a time, waiting for its report before the next. Seen
 * is declared before the watch and so outlives it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/folder_watch.h"
#include "platform/host.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using kavrel::platform::FolderChange;
using kavrel::platform::FolderWatch;

// Collects changes under the mutex, since they may be added from another thread while the test
// waits. Entries are never removed, so a wait can also be met by an earlier change.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<FolderChange> changes;

  void add(const FolderChange& change) {
    std::lock_guard lock(mutex);
    changes.push_back(change);
    changed.notify_all();
  }
  // Waits (generously, never timed) until a change of kind about path arrives.
  bool wait_for(FolderChange::Kind kind, const fs::path& path, const fs::path& destination = {}) {
    std::unique_lock lock(mutex);
    // Runs with the mutex held and is tested once before sleeping, so a change already recorded
    // returns at once; after 60 seconds without one the result is false. An empty destination
    // matches any.
    return changed.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const auto& c : changes)
        if (c.kind == kind && c.path == path && (destination.empty() || c.destination == destination)) return true;
      return false;
    });
  }
};

// Every kind of change is seen, with names in several scripts.
TEST(FolderWatchWindows, SeesCreatedModifiedRenamedAndDeletedFilesByTheirNames) {
  kavrel::test::ScratchDir scratch;
  const fs::path root = scratch.path() / L"D\u00e9p\u00f4t \u6587\u66f8";
  fs::create_directories(root);
  Seen seen;
  FolderWatch watch({root}, [&](const FolderChange& change) { seen.add(change); });

  const fs::path file = root / L"\u00f1and\u00fa \u6587\u4ef6.txt";
  std::ofstream(file) << "first";
  EXPECT_TRUE(seen.wait_for(FolderChange::Kind::kCreated, file));
  std::ofstream(file, std::ios::app) << " and more";
  EXPECT_TRUE(seen.wait_for(FolderChange::Kind::kModified, file));
  // The last character lies outside the BMP and takes two wchar_t units here, so a name cut or
  // counted by characters would not match.
  const fs::path renamed = root / L"\u043f\u0435\u0440\u0435\u0438\u043c\u0435\u043d\u043e\u0432\u0430\u043d \U0001F4C4.txt";
  fs::rename(file, renamed);
  EXPECT_TRUE(seen.wait_for(FolderChange::Kind::kMoved, file, renamed));
  fs::remove(renamed);
  EXPECT_TRUE(seen.wait_for(FolderChange::Kind::kDeleted, renamed));

  const fs::path folder = root / L"n\u00e9";
  fs::create_directory(folder);
  EXPECT_TRUE(seen.wait_for(FolderChange::Kind::kCreated, folder));
  // Keeps the callback from adding while the loop reads. Taken only after the last wait_for, which
  // locks the same mutex.
  std::lock_guard lock(seen.mutex);
  for (const auto& c : seen.changes)
    if (c.path == folder && c.kind == FolderChange::Kind::kCreated) {
      EXPECT_TRUE(c.directory);
    }
}

TEST(FolderWatchWindows, SeesChangesInSubfolders) {
  if (kavrel::platform::running_under_wine())
    GTEST_SKIP() << "Wine 8 reports only the watched folder's own entries, not those of its subfolders";
  kavrel::test::ScratchDir scratch;
  const fs::path sub = scratch.path() / L"\u041f\u0430\u043f\u043a\u0430" / "deeper";
  // Made before the watch starts, so the change happens two levels below the watched folder in a
  // tree that already exists.
  fs::create_directories(sub);
  Seen seen;
  FolderWatch watch({scratch.path()}, [&](const FolderChange& change) { seen.add(change); });
  const fs::path file = sub / L"\u6587\u4ef6.txt";
  std::ofstream(file) << "text";
  EXPECT_TRUE(seen.wait_for(FolderChange::Kind::kCreated, file));
  fs::remove(file);
  EXPECT_TRUE(seen.wait_for(FolderChange::Kind::kDeleted, file));
}

TEST(FolderWatchWindows, MissingFolderIsAnError) {
  kavrel::test::ScratchDir scratch;
  EXPECT_THROW(FolderWatch({scratch.path() / "absent"}, [](const FolderChange&) {}), std::runtime_error);
}

}  // namespace
