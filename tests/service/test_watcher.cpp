// Folder watching: the eligibility rules, the debounce, and what real
// file-system activity under a watched tree turns into.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "platform/host.h"
#include "platform/text_paths.h"
#include "service/watcher.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace kavrel {
namespace {

// Missing parent folders are created first, so tests can name nested paths directly. Binary mode
// keeps the byte count exact, which the size-limit cases depend on. The temporary stream closes at
// the end of the statement, so the content is on disk when the function returns.
void write_file(const fs::path& path, const std::string& content = "hello") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Collects callback calls as text lines ("file:P", "move:A->B", "delete:P").
class Recorder {
 public:
  // The returned callbacks capture `this`, so a Recorder has to outlive whatever handler or
  // watcher holds them.
  FileCallback on_file() {
    return [this](const std::string& p) { add("file:" + p); };
  }
  RenameCallback on_move() {
    return [this](const std::string& a, const std::string& b) { add("move:" + a + "->" + b); };
  }
  FileCallback on_delete() {
    return [this](const std::string& p) { add("delete:" + p); };
  }

  // Waits until `count` calls arrived (or the timeout passed), then returns them all.
  std::vector<std::string> wait_for(size_t count, std::chrono::milliseconds timeout = 5s) {
    // A timeout is not an error here: the calls collected so far are returned, possibly fewer than
    // `count`. Callers that index into the result must check its size first. Calls that arrived
    // before the wait began count too, because the predicate looks at the whole history.
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return calls_.size() >= count; });
    return calls_;
  }
  // Everything that arrived within `quiet`, for checks that nothing (more) comes.
  std::vector<std::string> settle(std::chrono::milliseconds quiet) {
    // The sleep happens without the lock; holding it would block the callbacks this check is meant
    // to catch.
    std::this_thread::sleep_for(quiet);
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  // Runs on the thread that delivers callbacks while the test thread waits, hence the mutex. The
  // lock is released before notifying, so a woken waiter can take it at once.
  void add(std::string call) {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(call));
    }
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Expected strings are built from root_, so links in the temporary path are resolved here to
    // leave one spelling. The last part is appended afterwards because canonical() needs a path
    // that already exists.
    root_ = fs::canonical(home_.root()) / "watched";
    fs::create_directories(root_);
  }

  std::unique_ptr<FileWatcher> make_watcher(double debounce = 0.3, std::optional<std::string> folder = {}) {
    // The 1.0 is the size limit in MB and `debounce` is in seconds, as the start report shows. The
    // suffixes are deliberately unsorted and one is upper case, so the tests also cover their
    // normalisation.
    auto watcher = std::make_unique<FileWatcher>(
        std::vector<std::string>{folder.value_or(root_.string())}, std::vector<std::string>{".pdf", ".TXT", ".md"},
        recorder_.on_file(), recorder_.on_move(), recorder_.on_delete(), 1.0, debounce, true,
        std::vector<std::string>{".tmp"});
    // Capture starts before start() so that its report is kept for tests to examine. It must also
    // end here: gtest allows only one stdout capture at a time, and some tests open their own
    // later.
    testing::internal::CaptureStdout();
    watcher->start();
    started_output_ = testing::internal::GetCapturedStdout();
    return watcher;
  }

  test::TempHome home_;
  fs::path root_;
  // The watchers are locals of the test bodies, so they are destroyed before this fixture member,
  // which their callbacks point to.
  Recorder recorder_;
  std::string started_output_;
};

TEST_F(WatcherTest, EligibilityFollowsTheScanRules) {
  write_file(root_ / "a.pdf");
  write_file(root_ / "B.PDF");
  write_file(root_ / "notes.txt");
  write_file(root_ / "~lock.pdf");
  write_file(root_ / ".hidden.pdf");
  write_file(root_ / ".cache/inner.pdf");
  write_file(root_ / "sub/.git/x.pdf");
  write_file(root_ / "photo.png");
  write_file(root_ / "draft.tmp");
  write_file(root_ / "pdf");
  // The limit is inclusive: 1,048,576 bytes pass, and the 1,048,577 of big.pdf do not.
  write_file(root_ / "exact.pdf", std::string(1024 * 1024, 'x'));
  write_file(root_ / "big.pdf", std::string(1024 * 1024 + 1, 'x'));
  // A folder whose name carries a valid suffix must still be refused.
  fs::create_directories(root_ / "folder.pdf");

  // The handler is asked directly and receives no events, so neither timing nor a running watcher
  // plays a part in this test.
  DebouncedEventHandler handler(recorder_.on_file(), {}, {},
                                {{".pdf", ".txt"}, {".tmp"}, 1024 * 1024, 2.0, true, {root_}});
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a.pdf", true},          {"B.PDF", true},        {"notes.txt", true},    {"~lock.pdf", false},
      {".hidden.pdf", false},   {".cache/inner.pdf", false}, {"sub/.git/x.pdf", false},
      {"photo.png", false},     {"draft.tmp", false},   {"pdf", false},         {"exact.pdf", true},
      {"big.pdf", false},       {"folder.pdf", false},  {"missing.pdf", false},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(handler.should_process_file(root_ / name), expected) << name;
  }
}

TEST_F(WatcherTest, HiddenWatchedRootItselfIsAllowed) {
  const fs::path notes = home_.root() / ".notes";
  write_file(notes / "todo.md");
  write_file(notes / ".cache/x.md");
  // Hidden names count only below the watched root: `.notes` is the root itself and is forgiven,
  // while `.cache` beneath it is not.
  DebouncedEventHandler handler(recorder_.on_file(), {}, {}, {{".md"}, {}, 1 << 20, 2.0, true, {notes}});
  EXPECT_TRUE(handler.should_process_file(notes / "todo.md"));
  EXPECT_FALSE(handler.should_process_file(notes / ".cache/x.md"));
  // Without a containing root only the parent's name counts.
  DebouncedEventHandler rootless(recorder_.on_file(), {}, {}, {{".md"}, {}, 1 << 20, 2.0, true, {}});
  // The same file as above is now refused, since its parent `.notes` is hidden and no root excuses
  // it.
  EXPECT_FALSE(rootless.should_process_file(notes / "todo.md"));
}

TEST_F(WatcherTest, StartReportsSettingsAndSecondStartIsRefused) {
  // A delay other than the helper's default of 0.3 shows that the report prints the configured
  // value.
  auto watcher = make_watcher(2.0);
  EXPECT_NE(started_output_.find("Watching folder: " + root_.string() + "\n"), std::string::npos);
  EXPECT_NE(started_output_.find("File watcher started. Monitoring 1 folder(s)\n"), std::string::npos);
  EXPECT_NE(started_output_.find("Valid extensions: .md, .pdf, .txt\n"), std::string::npos);
  EXPECT_NE(started_output_.find("Max file size: 1 MB\n"), std::string::npos);
  EXPECT_NE(started_output_.find("Debounce delay: 2.0 seconds\n"), std::string::npos);

  testing::internal::CaptureStdout();
  watcher->start();
  watcher->stop();
  watcher->stop();
  const std::string out = testing::internal::GetCapturedStdout();
  // Three calls give exactly two lines: the refused start, then the first stop. The second stop is
  // silent, so stopping twice is harmless.
  EXPECT_EQ(out, "File watcher is already running\nFile watcher stopped\n");
  EXPECT_FALSE(watcher->is_watching());
}

TEST_F(WatcherTest, MissingOrNonDirectoryFolderFailsConstruction) {
  write_file(root_ / "plain.txt");
  // The watcher is never started, so the exception has to come from the constructor. The valid
  // root_ comes first, which shows that later folders are checked too.
  const auto build = [&](const std::string& folder) {
    FileWatcher w({root_.string(), folder}, {".txt"}, recorder_.on_file(), {}, {});
  };
  // The inner catch checks the message and rethrows, so that EXPECT_THROW can still check the
  // type.
  EXPECT_THROW(
      {
        try {
          build((root_ / "nope").string());
        } catch (const FileNotFoundError& e) {
          EXPECT_EQ(std::string(e.what()), "Folder does not exist: " + (root_ / "nope").string());
          throw;
        }
      },
      FileNotFoundError);
  try {
    build((root_ / "plain.txt").string());
    FAIL() << "expected a failure";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Path is not a directory: " + (root_ / "plain.txt").string());
  }
}

TEST_F(WatcherTest, BurstOfWritesGivesOneCallbackAfterTheLastWrite) {
  auto watcher = make_watcher(0.4);
  const fs::path file = root_ / "report.pdf";
  // Five appends 150 ms apart last about 750 ms, longer than the 400 ms interval. Without a
  // restart on each write, a callback would fire in the middle of the burst.
  const auto last_write_at = [&] {
    for (int i = 0; i < 5; ++i) {
      std::ofstream(file, std::ios::app) << "line " << i << "\n";
      std::this_thread::sleep_for(150ms);
    }
    return std::chrono::steady_clock::now();
  }();
  auto calls = recorder_.wait_for(1);
  const auto fired_after = std::chrono::steady_clock::now() - last_write_at;
  EXPECT_EQ(calls, std::vector<std::string>{"file:" + file.string()});
  // The clock was read after the final 150 ms sleep, so the callback is due about 400 - 150 = 250
  // ms later. The bound of 200 ms leaves some slack for timing.
  EXPECT_GE(fired_after, 200ms);  // the last write restarted the interval
  EXPECT_EQ(recorder_.settle(600ms).size(), 1u);
}

TEST_F(WatcherTest, FileCreatedAndDeletedWithinIntervalOnlyReportsDeletion) {
  auto watcher = make_watcher(0.4);
  const fs::path file = root_ / "short.pdf";
  write_file(file);
  fs::remove(file);
  // Waiting three full intervals gives a creation that was still pending time to show up; the
  // deletion must have cancelled it.
  EXPECT_EQ(recorder_.settle(1200ms), std::vector<std::string>{"delete:" + file.string()});
}

TEST_F(WatcherTest, SaveThroughTemporaryNameArrivesAsOneRename) {
  auto watcher = make_watcher();
  const fs::path part = root_ / "report.pdf.part";
  const fs::path final_name = root_ / "report.pdf";
  write_file(part);
  fs::rename(part, final_name);
  // The old name is reported although `.part` is no valid suffix, and the new name must not bring
  // an additional "file:" call.
  EXPECT_EQ(recorder_.settle(1000ms),
            std::vector<std::string>{"move:" + part.string() + "->" + final_name.string()});
}

TEST_F(WatcherTest, MoveToIgnoredOrForeignSuffixProducesNothing) {
  // Both files exist before the watcher starts, so their creation cannot appear among the calls.
  write_file(root_ / "a.pdf");
  write_file(root_ / "b.png");
  auto watcher = make_watcher();
  // Renaming to an ignored suffix does not count as a deletion of a.pdf either.
  fs::rename(root_ / "a.pdf", root_ / "a.tmp");
  fs::remove(root_ / "b.png");
  EXPECT_TRUE(recorder_.settle(1000ms).empty());
}

TEST_F(WatcherTest, MovesAcrossTheTreeBoundaryAreDeletionsAndCreations) {
  const fs::path outside = home_.root() / "outside";
  fs::create_directories(outside);
  write_file(root_ / "leaving.pdf");
  write_file(outside / "arriving.pdf");
  auto watcher = make_watcher();
  // Only one end of each rename lies inside the watched tree, so neither can be reported as a
  // move.
  fs::rename(root_ / "leaving.pdf", outside / "leaving.pdf");
  fs::rename(outside / "arriving.pdf", root_ / "arriving.pdf");
  auto calls = recorder_.settle(1200ms);
  // The order between the two calls is not under test; sorting puts "delete:" before "file:".
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"delete:" + (root_ / "leaving.pdf").string(),
                                             "file:" + (root_ / "arriving.pdf").string()}));
}

TEST_F(WatcherTest, NewDirectoriesAreWatchedAndRenamedDirectoriesMoveTheirFiles) {
  if (platform::running_under_wine())
    GTEST_SKIP() << "Wine 8 reports only the watched folder's own entries, not those of its subfolders";
  auto watcher = make_watcher();
  // Both folders are made after the start, so the watcher has to take them on by itself.
  write_file(root_ / "new/deeper/doc.md");
  EXPECT_EQ(recorder_.wait_for(1), std::vector<std::string>{"file:" + (root_ / "new/deeper/doc.md").string()});

  fs::rename(root_ / "new", root_ / "renamed");
  auto calls = recorder_.wait_for(2);
  ASSERT_EQ(calls.size(), 2u);
  // One rename of a directory arrives as a move of the file inside it, with both full paths. Index
  // 1 is used because the recorder keeps the earlier creation at index 0.
  EXPECT_EQ(calls[1],
            "move:" + (root_ / "new/deeper/doc.md").string() + "->" + (root_ / "renamed/deeper/doc.md").string());

  // The moved directory's watch now reports under its new name.
  write_file(root_ / "renamed/deeper/later.md");
  calls = recorder_.wait_for(3);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2], "file:" + (root_ / "renamed/deeper/later.md").string());
}

// Windows takes c:\x and C:\x for one folder; the index must see one spelling,
// so events come under the upper-case drive letter whichever was configured.
// (Paths without a drive letter are taken as they are.)
TEST_F(WatcherTest, EventsNameTheDriveLetterInUpperCase) {
  std::string folder = platform::path_to_utf8(root_);
  // On Windows this turns `C:\x` into `c:\x`. A path such as `/tmp/x` has no colon in second place
  // and stays unchanged.
  if (folder.size() > 1 && folder[1] == ':') folder[0] = static_cast<char>(std::tolower(folder[0]));
  auto watcher = make_watcher(0.3, folder);
  write_file(root_ / "a.md");
  // The expected text comes from root_, not from the altered `folder`.
  EXPECT_EQ(recorder_.wait_for(1), std::vector<std::string>{"file:" + platform::path_to_utf8(root_ / "a.md")});
}

// Every kind of change reaches the callbacks as UTF-8 text, whatever the script of the name.
TEST_F(WatcherTest, NamesInAnyScriptArriveAsUtf8Text) {
  auto watcher = make_watcher();
  const auto in_root = [&](const char* name) { return root_ / platform::path_from_utf8(name); };
  const auto text = [](const fs::path& path) { return platform::path_to_utf8(path); };
  const fs::path file = in_root("D\xc3\xa9p\xc3\xb4t \xe6\x96\x87\xe6\x9b\xb8.md");
  const fs::path renamed = in_root("\xd0\xbf\xd0\xb5\xd1\x80\xd0\xb5\xd0\xb8\xd0\xbc\xd1\x8f \xf0\x9f\x93\x84.md");

  write_file(file);
  // Each change is awaited before the next one is made. Otherwise the append could fall within the
  // creation's interval and the two would merge into one call.
  EXPECT_EQ(recorder_.wait_for(1), std::vector<std::string>{"file:" + text(file)});
  std::ofstream(file, std::ios::app) << " more";
  auto calls = recorder_.wait_for(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], "file:" + text(file));
  fs::rename(file, renamed);
  calls = recorder_.wait_for(3);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2], "move:" + text(file) + "->" + text(renamed));
  fs::remove(renamed);
  calls = recorder_.wait_for(4);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[3], "delete:" + text(renamed));
}

TEST_F(WatcherTest, DueEventsFireInFirstScheduledOrder) {
  DebouncedEventHandler handler(recorder_.on_file(), {}, recorder_.on_delete(),
                                {{".pdf"}, {}, 1 << 20, 0.3, true, {root_}});
  // The files must really exist, since the eligibility check refuses missing paths. Deletions have
  // no such need: gone.pdf is never created.
  write_file(root_ / "first.pdf");
  write_file(root_ / "second.pdf");
  handler.on_created({(root_ / "first.pdf").string()});
  handler.on_created({(root_ / "second.pdf").string()});
  handler.on_modified({(root_ / "first.pdf").string()});  // restarts first's interval, keeps its place
  handler.on_deleted({(root_ / "gone.pdf").string()});
  // This event and the next must be dropped: one has a foreign suffix, the other is flagged as a
  // directory.
  handler.on_deleted({(root_ / "gone.png").string()});
  handler.on_created({(root_).string(), {}, true});
  EXPECT_EQ(recorder_.wait_for(3), (std::vector<std::string>{"file:" + (root_ / "first.pdf").string(),
                                                             "file:" + (root_ / "second.pdf").string(),
                                                             "delete:" + (root_ / "gone.pdf").string()}));
}

TEST_F(WatcherTest, FailingCallbackIsReportedAndTheThreadGoesOn) {
  Recorder after;
  bool first = true;
  DebouncedEventHandler handler(
      [&](const std::string& p) {
        if (first) {
          first = false;
          throw std::runtime_error("boom");
        }
        after.on_file()(p);
      },
      {}, {}, {{".pdf"}, {}, 1 << 20, 0.1, true, {root_}});
  write_file(root_ / "a.pdf");
  testing::internal::CaptureStdout();
  handler.on_created({(root_ / "a.pdf").string()});
  // Four intervals of 0.1 s let the first callback fail before the second event is sent. Sent
  // sooner, the two could merge into the one call that throws, and `after` would stay empty.
  std::this_thread::sleep_for(400ms);
  handler.on_created({(root_ / "a.pdf").string()});
  EXPECT_EQ(after.wait_for(1).size(), 1u);
  handler.close();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error in callback for " + (root_ / "a.pdf").string() + ": boom\n");
}

TEST_F(WatcherTest, CloseDropsPendingEvents) {
  DebouncedEventHandler handler(recorder_.on_file(), {}, {}, {{".pdf"}, {}, 1 << 20, 0.2, true, {root_}});
  write_file(root_ / "a.pdf");
  handler.on_created({(root_ / "a.pdf").string()});
  // This comes well inside the 0.2 s interval, so the event is still pending when the handler
  // closes. The event sent afterwards must be ignored as well.
  handler.close();
  handler.on_created({(root_ / "a.pdf").string()});
  EXPECT_TRUE(recorder_.settle(500ms).empty());
}

}  // namespace
}  // namespace kavrel
