#pragma once
// Recursive folder watching (platform/folder_watch.h), filtered and debounced into three
// calls: a file was created or changed, a file was moved, a file was deleted.
//
// Threads: the folder watch's thread reads the system's changes and schedules events in the
// handler; one debounce thread fires every due event, outside any lock, so a
// callback may take as long as it needs without holding up the notifier.
// The watcher's own texts go to standard output.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/text_paths.h"

namespace kavrel {

using FileCallback = std::function<void(const std::string& path)>;
using RenameCallback = std::function<void(const std::string& src_path, const std::string& dest_path)>;

// One notification: the path (and for moves the destination), and whether it
// concerns a directory.
struct WatchEvent {
  WatchEvent(std::string src, std::string dest = {}, bool directory = false)
      : src_path(std::move(src)), dest_path(std::move(dest)), is_directory(directory) {}

  std::string src_path;
  std::string dest_path;
  bool is_directory = false;
};

class DebouncedEventHandler {
 public:
  struct Settings {
    std::set<std::string> valid_extensions;   // lower-cased, with the dot
    std::set<std::string> ignore_extensions;  // lower-cased, with the dot
    std::uintmax_t max_file_size = 52'428'800;
    double debounce_seconds = 2.0;
    bool ignore_hidden = true;
    std::vector<std::filesystem::path> watched_roots;
  };

  // Starts the debounce thread. rename_callback and delete_callback may be empty.
  DebouncedEventHandler(FileCallback callback, RenameCallback rename_callback, FileCallback delete_callback,
                        Settings settings);
  ~DebouncedEventHandler();
  DebouncedEventHandler(const DebouncedEventHandler&) = delete;
  DebouncedEventHandler& operator=(const DebouncedEventHandler&) = delete;

  bool should_process_file(const platform::Utf8Path& path) const;

  void on_created(const WatchEvent& event);
  void on_modified(const WatchEvent& event);
  void on_moved(const WatchEvent& event);
  void on_deleted(const WatchEvent& event);

  // Drops every pending event and ends the debounce thread (waits at most 5 s).
  void close();

 private:
  struct State;
  void schedule(const std::string& key, std::function<void(State&)> action, std::string args);

  // Settings, callbacks and the pending map; shared with the debounce thread,
  // which may outlive a close that timed out while a callback was running.
  std::shared_ptr<State> state_;
  std::thread thread_;
};

class FileWatcher {
 public:
  // Validates the folders at once: throws FileNotFoundError "Folder does not
  // exist: {folder}" or std::runtime_error "Path is not a directory: {folder}".
  FileWatcher(const std::vector<std::string>& folders_to_watch, const std::vector<std::string>& file_extensions,
              FileCallback callback, RenameCallback rename_callback, FileCallback delete_callback,
              double max_file_size_mb = 50.0, double debounce_seconds = 2.0, bool ignore_hidden = true,
              std::optional<std::vector<std::string>> ignore_extensions = std::nullopt);
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Called (on the notifier thread) when the kernel's event queue overflowed
  // and changes may have been lost; the owner should rescan the folders.
  void set_overflow_callback(std::function<void()> callback);

  void start();
  void stop();
  bool is_watching() const { return is_watching_; }

  const std::vector<std::filesystem::path>& folders() const { return folders_; }

 private:
  class Notifier;

  std::vector<std::filesystem::path> folders_;
  std::set<std::string> valid_extensions_;
  std::set<std::string> ignore_extensions_;
  FileCallback callback_;
  RenameCallback rename_callback_;
  FileCallback delete_callback_;
  std::function<void()> overflow_callback_;
  std::uintmax_t max_file_size_;
  double debounce_seconds_;
  bool ignore_hidden_;

  // Owned by the thread that calls start and stop.
  std::unique_ptr<DebouncedEventHandler> handler_;
  std::unique_ptr<Notifier> notifier_;
  bool is_watching_ = false;
};

}  // namespace kavrel
