/*
 * Exercises FolderWatch on real folders made in a ScratchDir. The tests that watch build a Seen
 * first and then the watch, whose callback appends each reported change to it; they then alter the
 * file system and block in wait_for until the expected change has arrived. That something was not
 * reported is checked with mentions, after a marker file written later has been seen. Locals are
 * destroyed in reverse order, so the watch goes before the Seen its callback refers to, and both
 * go before the scratch folder.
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
#include "platform/text_paths.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using kavrel::platform::FolderChange;
using kavrel::platform::FolderWatch;
using kavrel::platform::FolderWatchOptions;

// Turns a UTF-8 literal into a path without fs::path's own char constructor, which on Windows
// would read the bytes in the system's code page.
fs::path utf8(const char* text) { return kavrel::platform::path_from_utf8(text); }

// The mutex guards changes, so the callback may add from another thread while the test waits.
// Nothing is ever taken out, so each query looks at the whole history since the watch began.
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
    // The predicate is tested before the first sleep and again after each wake, so a change that
    // came in before this call counts too. After 60 seconds without a match the result is false.
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return has(kind, path, destination); });
  }
  // Takes no lock of its own: wait_for calls it with the mutex held, and locking a std::mutex
  // again from the same thread is undefined. An empty destination matches any, so only moves need
  // to name one.
  bool has(FolderChange::Kind kind, const fs::path& path, const fs::path& destination = {}) const {
    for (const auto& c : changes)
      if (c.kind == kind && c.path == path && (destination.empty() || c.destination == destination)) return true;
    return false;
  }
  // Locks the mutex itself, so the caller must not hold it. Any kind of change counts, and a move
  // counts by either of its two ends.
  bool mentions(const fs::path& path) {
    std::lock_guard lock(mutex);
    for (const auto& c : changes)
      if (c.path == path || c.destination == path) return true;
    return false;
  }
};

// Every kind of change is seen, with names in several scripts.
TEST(FolderWatch, SeesCreatedModifiedRenamedAndDeletedFilesByTheirNames) {
  kavrel::test::ScratchDir scratch;
  const fs::path root = scratch.path() / utf8("D\u00e9p\u00f4t \u6587\u66f8");
  fs::create_directories(root);
  Seen seen;
  FolderWatch watch({root}, [&](const FolderChange& change) { seen.add(change); });

  const fs::path file = root / utf8("\u00f1and\u00fa \u6587\u4ef6.txt");
  // The temporary stream closes at the end of the statement, so the text has been written out
  // before the wait begins.
  std::ofstream(file) << "first";
  EXPECT_TRUE(seen.wait_for(FolderChange::Kind::kCreated, file));
  std::ofstream(file, std::ios::app) << " and more";
  EXPECT_TRUE(seen.wait_for(FolderChange::Kind::kModified, file));
  const fs::path renamed = root / utf8("\u043f\u0435\u0440\u0435\u0438\u043c\u0435\u043d\u043e\u0432\u0430\u043d \U0001F4C4.txt");
  fs::rename(file, renamed);
  EXPECT_TRUE(seen.wait_for(FolderChange::Kind::kMoved, file, renamed));
  fs::remove(renamed);
  EXPECT_TRUE(seen.wait_for(FolderChange::Kind::kDeleted, renamed));

  const fs::path folder = root / utf8("n\u00e9");
  fs::create_directory(folder);
  EXPECT_TRUE(seen.wait_for(FolderChange::Kind::kCreated, folder));
  // The watch is still running and may add while the loop reads, hence the lock. It has to come
  // after the last wait_for, which takes the same mutex.
  std::lock_guard lock(seen.mutex);
  for (const auto& c : seen.changes)
    if (c.path == folder && c.kind == FolderChange::Kind::kCreated) {
      EXPECT_TRUE(c.directory);
    }
}

TEST(FolderWatch, SeesChangesInSubfolders) {
  if (kavrel::platform::running_under_wine())
    GTEST_SKIP() << "Wine 8 reports only the watched folder's own entries, not those of its subfolders";
  kavrel::test::ScratchDir scratch;
  const fs::path sub = scratch.path() / utf8("\u041f\u0430\u043f\u043a\u0430") / "deeper";
  // Both levels exist before the watch starts, so this covers folders found at the start, not ones
  // added later.
  fs::create_directories(sub);
  Seen seen;
  FolderWatch watch({scratch.path()}, [&](const FolderChange& change) { seen.add(change); });
  const fs::path file = sub / utf8("\u6587\u4ef6.txt");
  std::ofstream(file) << "text";
  EXPECT_TRUE(seen.wait_for(FolderChange::Kind::kCreated, file));
  fs::remove(file);
  EXPECT_TRUE(seen.wait_for(FolderChange::Kind::kDeleted, file));
}

// A folder moved within the tree is one move, and its files keep being seen
// under the new name; a folder moved out is gone, one moved in is new.
TEST(FolderWatch, FoldersMovedInsideIntoAndOutOfTheTree) {
  if (kavrel::platform::running_under_wine())
    GTEST_SKIP() << "Wine 8 reports only the watched folder's own entries, not those of its subfolders";
  kavrel::test::ScratchDir scratch;
  const fs::path root = scratch.path() / "root";
  // A sibling of the watched root: moves between the two stay within one scratch folder, yet this
  // side is not watched.
  const fs::path outside = scratch.path() / "outside";
  fs::create_directories(root / "old");
  fs::create_directories(outside / "arriving");
  Seen seen;
  FolderWatch watch({root}, [&](const FolderChange& change) { seen.add(change); });

  fs::rename(root / "old", root / utf8("n\u00e9w"));
  EXPECT_TRUE(seen.wait_for(FolderChange::Kind::kMoved, root / "old", root / utf8("n\u00e9w")));
  const fs::path inside = root / utf8("n\u00e9w") / "a.txt";
  std::ofstream(inside) << "text";
  EXPECT_TRUE(seen.wait_for(FolderChange::Kind::kCreated, inside)) << "the watch followed the folder";

  fs::rename(outside / "arriving", root / "arrived");
  EXPECT_TRUE(seen.wait_for(FolderChange::Kind::kCreated, root / "arrived"));
  const fs::path arrived = root / "arrived" / "b.txt";
  std::ofstream(arrived) << "text";
  EXPECT_TRUE(seen.wait_for(FolderChange::Kind::kCreated, arrived)) << "a folder moved in is watched";

  fs::rename(root / "arrived", outside / "left");
  EXPECT_TRUE(seen.wait_for(FolderChange::Kind::kDeleted, root / "arrived"));
  std::ofstream(outside / "left" / "c.txt") << "text";
  // A marker inside the tree, after the file outside: once it is seen, a change outside would have been too.
  std::ofstream(root / "marker.txt") << "text";
  EXPECT_TRUE(seen.wait_for(FolderChange::Kind::kCreated, root / "marker.txt"));
  // Both names are ruled out: the one the folder had while it was watched, and the one it has now.
  EXPECT_FALSE(seen.mentions(root / "arrived" / "c.txt"));
  EXPECT_FALSE(seen.mentions(outside / "left" / "c.txt"));
}

// A folder the caller skips brings no changes (and on Linux costs no watch).
TEST(FolderWatch, SkippedFoldersBringNoChanges) {
  kavrel::test::ScratchDir scratch;
  fs::create_directories(scratch.path() / ".hidden");
  Seen seen;
  FolderWatchOptions options;
  // Only the last component is compared, so the scratch folder's own location plays no part.
  options.skip_folder = [](const fs::path& folder) { return folder.filename() == ".hidden"; };
  FolderWatch watch({scratch.path()}, [&](const FolderChange& change) { seen.add(change); }, options);
  // Written before the marker, so that once the marker is seen a report of this file should have
  // come first.
  std::ofstream(scratch.path() / ".hidden" / "secret.txt") << "text";
  std::ofstream(scratch.path() / "marker.txt") << "text";
  EXPECT_TRUE(seen.wait_for(FolderChange::Kind::kCreated, scratch.path() / "marker.txt"));
  EXPECT_FALSE(seen.mentions(scratch.path() / ".hidden" / "secret.txt"));
}

TEST(FolderWatch, MissingFolderIsAnError) {
  kavrel::test::ScratchDir scratch;
  // The error comes from the constructor itself, before any change could be reported.
  EXPECT_THROW(FolderWatch({scratch.path() / "absent"}, [](const FolderChange&) {}), std::runtime_error);
}

}  // namespace
