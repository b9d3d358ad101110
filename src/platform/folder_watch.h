#pragma once
// Raw notifications of changes under folders, recursively, before the
// service filters and debounces them (service/watcher.h).
//
// What a caller sees on both systems: created, modified, moved (old and new
// name paired when both lie under the roots), deleted, and an overflow when
// changes were lost and must be found by a rescan. A folder created or moved
// in is reported as one change; the files already inside it are the caller's
// to enumerate. A move whose other half lies outside the roots is a deletion
// or a creation.
//
// Windows: ReadDirectoryChangesW on each root, recursive and overlapped, one
// thread waiting on all of them and on the stop.
// Linux: inotify, one watch per folder added as folders appear, one thread
// waiting on it and on the stop; the two halves of a rename are paired by
// their cookie within a short window.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kavrel::platform {

struct FolderChange {
  enum class Kind { kCreated, kModified, kMoved, kDeleted, kOverflow };
  Kind kind;
  std::filesystem::path path;         // the file, or for kOverflow the root
  std::filesystem::path destination;  // kMoved: the new name
  bool directory = false;             // known for what still exists
};

struct FolderWatchOptions {
  // Folders below a root whose changes nobody wants: none is reported
  // (Linux spends no watch on them; Windows drops what its recursive watch
  // reports from inside them).
  std::function<bool(const std::filesystem::path& folder)> skip_folder;
  // A folder that could not be watched, in words; limit_reached when a
  // system-wide limit is the cause. The watch goes on without it.
  std::function<void(const std::string& text, bool limit_reached)> unwatched;
};

class FolderWatch {
 public:
  using Sink = std::function<void(const FolderChange&)>;
  // Watches every root from now on; sink runs on the watch's own thread.
  // Throws std::runtime_error with the system's reason for a root that
  // cannot be watched.
  FolderWatch(const std::vector<std::filesystem::path>& roots, Sink sink, FolderWatchOptions options = {});
  ~FolderWatch();  // stops, and waits for the thread (and so for the sink)
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kavrel::platform
