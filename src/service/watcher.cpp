/*
 * Turns raw file changes into delayed callbacks for new, renamed and deleted files. FileWatcher
 * checks the folders and owns two halves: the Notifier receives changes on the watch's thread and
 * breaks a created or moved folder down into its files, while DebouncedEventHandler filters them
 * and holds one entry per key until that key has been quiet for the debounce time. The handler's
 * own thread then runs the due entries. Both threads meet in State, whose mutex guards the entries
 * and the stop flags.
 */
#include "service/watcher.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <mutex>
#include <unordered_map>

#include <fmt/core.h>
#include <spdlog/spdlog.h>

#include "common/console.h"
#include "common/errors.h"
#include "common/text.h"
#include "platform/drive_letter.h"
#include "platform/folder_watch.h"
#include "platform/text_paths.h"
#include "store/database.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace kavrel {
namespace {

bool starts_with(const std::string& text, char c) { return !text.empty() && text.front() == c; }

// A float as Python writes it: shortest round trip, never without a fraction.
std::string decimal_text(double value) {
  // The shortest digits may lack a fraction, so 2 becomes 2.0. Texts such as 0.5, 1e+20, inf and
  // nan contain one of the characters looked for and stay as they are.
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

// Writes the arguments like a Python tuple: one path gives ('a',) with its trailing comma, two
// give ('a', 'b').
std::string tuple_text(std::initializer_list<std::string> args) {
  std::string text = "(";
  for (const auto& arg : args) {
    if (text.size() > 1) text += ", ";
    text += "'" + arg + "'";
  }
  text += args.size() == 1 ? ",)" : ")";
  return text;
}

Clock::duration seconds(double value) {
  // The clock counts whole ticks, so a fraction such as 0.5 seconds passes through a
  // floating-point duration first.
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
}

}  // namespace

// ---------------------------------------------------------------------------
// DebouncedEventHandler

struct DebouncedEventHandler::State {
  // One waiting event. When its key is scheduled again, the entry gets a new deadline and action
  // but keeps its place in the list.
  struct Entry {
    std::string key;
    Clock::time_point deadline;
    // Receives the State as an argument instead of holding the handler, because a detached thread
    // may run it after the handler is gone.
    std::function<void(State&)> action;
    std::string args;  // shown when the action itself fails
  };

  // The settings and the three callbacks are set before the thread starts and not changed later,
  // so they are read without the mutex.
  Settings settings;
  FileCallback created;
  RenameCallback renamed;
  FileCallback deleted;

  // Guards pending, by_key, stopping and finished. It is not held while an action runs.
  std::mutex mutex;
  std::condition_variable wake;
  // Pending events, in the order their keys were first scheduled since they last fired.
  std::list<Entry> pending;
  // Leads schedule() to the entry of a key. List iterators survive changes to other entries, but
  // an entry must leave the map and the list under the same lock.
  std::unordered_map<std::string, std::list<Entry>::iterator> by_key;
  bool stopping = false;
  // Set when run() has left its loop. close() waits for it because a std::thread cannot be joined
  // with a time limit.
  bool finished = false;
  std::condition_variable finished_cv;

  // Under the root /w/.docs, the file /w/.docs/a/.b/c.pdf is hidden because of .b, while
  // /w/.docs/a/c.pdf is not. The file's own name is left out here and tested by the caller.
  bool is_in_hidden_directory(const fs::path& path) const {
    for (const auto& root : settings.watched_roots) {
      if (!platform::is_within(path, root)) continue;
      // Only the first containing root counts; the root's own name does not.
      for (const auto& part : path.lexically_relative(root).parent_path()) {
        if (starts_with(platform::path_to_utf8(part), '.') && part != "." && part != "..") return true;
      }
      return false;
    }
    // For a path outside all roots, only the name of its direct parent folder is judged.
    return starts_with(platform::path_to_utf8(path.parent_path().filename()), '.');
  }

  // Asked twice for new, changed and renamed files: before scheduling and again when the entry is
  // due, since the file may have vanished or grown meanwhile. A missing file is not a regular one
  // and is refused.
  bool should_process_file(const platform::Utf8Path& path) const {
    std::error_code ec;
    // Not through a link: it may lead anywhere on the disk, outside the watched folders.
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) return false;
    const std::string name = platform::path_to_utf8(path.filename());
    // Refused whatever ignore_hidden says.
    if (starts_with(name, '~')) return false;
    if (settings.ignore_hidden && starts_with(name, '.')) return false;
    if (settings.ignore_hidden && is_in_hidden_directory(path)) return false;
    const std::string suffix = file_suffix(path);
    // Asked first, so an extension in both lists is ignored.
    if (settings.ignore_extensions.count(suffix)) return false;
    if (!settings.valid_extensions.count(suffix)) return false;
    const auto size = fs::file_size(path, ec);
    // A file of exactly the largest size passes; one whose size cannot be read does not.
    return !ec && size <= settings.max_file_size;
  }

  // The handler thread's loop: sleep until the earliest deadline, take out what is due under the
  // lock, then run it without the lock.
  void run() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      if (pending.empty()) {
        // Waking early or for nothing does no harm, as the loop tests everything again.
        wake.wait_for(lock, std::chrono::seconds(1));
        continue;
      }
      auto earliest = Clock::time_point::max();
      // All entries are looked at, because a rescheduled one keeps its place and the list is thus
      // not sorted by deadline.
      for (const auto& entry : pending) earliest = std::min(earliest, entry.deadline);
      if (earliest > Clock::now()) {
        // schedule() wakes this wait too, so that a changed deadline is taken into account.
        wake.wait_until(lock, earliest);
        continue;
      }
      std::vector<Entry> due;
      const auto now = Clock::now();
      for (auto it = pending.begin(); it != pending.end();) {
        if (it->deadline <= now) {
          // Erased before the move below, which may leave the entry's key empty.
          by_key.erase(it->key);
          due.push_back(std::move(*it));
          it = pending.erase(it);
        } else {
          ++it;
        }
      }
      // Actions may be slow and may schedule events themselves; with the mutex held they would
      // stall the watch's thread or lock themselves out. Once taken out, a batch runs to its end
      // even if close() is called meanwhile.
      lock.unlock();
      for (auto& entry : due) {
        try {
          entry.action(*this);
        } catch (const std::exception& e) {
          say("Error in debounced callback for {}: {}", entry.args, e.what());
        }
      }
      lock.lock();
    }
    finished = true;
    finished_cv.notify_all();
  }
};

DebouncedEventHandler::DebouncedEventHandler(FileCallback callback, RenameCallback rename_callback,
                                             FileCallback delete_callback, Settings settings)
    : state_(std::make_shared<State>()) {
  // Everything is filled in before the thread starts, because run() and the actions read it
  // without locking.
  state_->settings = std::move(settings);
  state_->created = std::move(callback);
  state_->renamed = std::move(rename_callback);
  state_->deleted = std::move(delete_callback);
  // The thread shares ownership of the state, which lets close() leave it behind if need be.
  thread_ = std::thread([state = state_] { state->run(); });
}

DebouncedEventHandler::~DebouncedEventHandler() { close(); }

// Drops the waiting events without delivering them and gives a running callback up to 5 seconds to
// end. A second call finds no joinable thread and returns, so the destructor may follow an
// explicit close.
void DebouncedEventHandler::close() {
  {
    std::lock_guard lock(state_->mutex);
    state_->pending.clear();
    state_->by_key.clear();
    state_->stopping = true;
  }
  state_->wake.notify_all();
  if (!thread_.joinable()) return;
  std::unique_lock lock(state_->mutex);
  const bool ended = state_->finished_cv.wait_for(lock, std::chrono::seconds(5), [&] { return state_->finished; });
  lock.unlock();
  // After finished is set, the thread has only to release the mutex and return, so this join is
  // short. The lock must be released before it.
  if (ended) thread_.join();
  else thread_.detach();  // a callback is still running; the thread keeps its own state alive
}

bool DebouncedEventHandler::should_process_file(const platform::Utf8Path& path) const {
  return state_->should_process_file(path);
}

void DebouncedEventHandler::schedule(const std::string& key, std::function<void(State&)> action, std::string args) {
  // Each event for a key starts the wait anew: with a debounce of 2 seconds, events at 0 and 1.5
  // seconds lead to one call at about 3.5 seconds.
  const auto deadline = Clock::now() + seconds(state_->settings.debounce_seconds);
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;  // closed: later events are not delivered
    if (auto found = state_->by_key.find(key); found != state_->by_key.end()) {
      // args stays as it was, since the key already fixes the paths it shows.
      found->second->deadline = deadline;
      found->second->action = std::move(action);
    } else {
      state_->pending.push_back({key, deadline, std::move(action), std::move(args)});
      state_->by_key[key] = std::prev(state_->pending.end());
    }
  }
  state_->wake.notify_all();
}

// Creation and modification share the path as key, so a file that is created and then written in
// several steps leads to one call.
void DebouncedEventHandler::on_created(const WatchEvent& event) { on_modified(event); }

void DebouncedEventHandler::on_modified(const WatchEvent& event) {
  if (event.is_directory || !should_process_file(event.src_path)) return;
  const std::string path = event.src_path;
  schedule(
      path,
      [path](State& state) {
        // The file may have been removed or replaced during the wait.
        if (!state.should_process_file(path)) return;
        // Caught here so that the message names the path; the catch in run() remains for failures
        // outside the callback.
        try {
          state.created(path);
        } catch (const std::exception& e) {
          say("Error in callback for {}: {}", path, e.what());
        }
      },
      tuple_text({path}));
}

void DebouncedEventHandler::on_moved(const WatchEvent& event) {
  // The destination alone is judged, since nothing is left at the source.
  if (event.is_directory || !should_process_file(event.dest_path)) return;
  const std::string src = event.src_path;
  const std::string dest = event.dest_path;
  schedule(
      "rename:" + src + "->" + dest,
      [src, dest](State& state) {
        if (!state.should_process_file(dest) || !state.renamed) return;
        try {
          state.renamed(src, dest);
        } catch (const std::exception& e) {
          say("Error in rename callback for {} -> {}: {}", src, dest, e.what());
        }
      },
      tuple_text({src, dest}));
}

void DebouncedEventHandler::on_deleted(const WatchEvent& event) {
  // The file is gone and could not pass should_process_file(), so its extension is what remains to
  // judge by.
  if (event.is_directory || !state_->settings.valid_extensions.count(file_suffix(event.src_path))) return;
  const std::string path = event.src_path;
  schedule(
      "delete:" + path,
      [path](State& state) {
        if (!state.deleted) return;
        try {
          state.deleted(path);
        } catch (const std::exception& e) {
          say("Error in delete callback for {}: {}", path, e.what());
        }
      },
      tuple_text({path}));
}

// ---------------------------------------------------------------------------
// The notifier: the system's raw changes (platform/folder_watch.h), on the
// watch's own thread, turned into handler calls. A folder that appears or
// moves stands for every file inside it.

class FileWatcher::Notifier {
 public:
  // Keeps a reference to the handler, which must therefore outlive this object.
  Notifier(DebouncedEventHandler& handler, std::function<void()> overflow, bool ignore_hidden)
      : handler_(handler), overflow_(std::move(overflow)), ignore_hidden_(ignore_hidden) {}

  // Starts watching every root and the folders below them.
  void start(const std::vector<fs::path>& roots) {
    platform::FolderWatchOptions options;
    // The watch calls back into this object, so the Notifier must stay at its address while
    // watching.
    options.skip_folder = [this](const fs::path& folder) { return skipped(folder); };
    options.unwatched = [](const std::string& text, bool limit_reached) {
      if (limit_reached) spdlog::error("{}", text);
      else spdlog::warn("{}", text);
    };
    watch_ = std::make_unique<platform::FolderWatch>(
        roots, [this](const platform::FolderChange& change) { handle(change); }, std::move(options));
  }

  void stop() { watch_.reset(); }

 private:
  using Kind = platform::FolderChange::Kind;

  // Folder events reach the handler too, which drops them; the files inside are what count, and
  // they are passed on one by one.
  void handle(const platform::FolderChange& change) {
    const std::string path = platform::path_to_utf8(change.path);
    switch (change.kind) {
      case Kind::kOverflow:
        spdlog::warn("File change queue overflowed; rescanning the watched folders so no change is lost");
        // Which changes were lost is unknown, so no single event can stand in for them; without a
        // callback only the warning remains.
        if (overflow_) overflow_();
        break;
      case Kind::kCreated:
        if (change.directory) {
          // Files already in the folder when the watch learns of it may bring no event of their
          // own. One that is reported twice shares its key and is merged.
          for_each_file(change.path,
                        [&](const fs::path& file) { handler_.on_created({platform::path_to_utf8(file), {}, false}); });
        }
        handler_.on_created({path, {}, change.directory});
        break;
      case Kind::kModified:
        handler_.on_modified({path, {}, change.directory});
        break;
      case Kind::kDeleted:
        handler_.on_deleted({path, {}, change.directory});
        break;
      case Kind::kMoved: {
        handler_.on_moved({path, platform::path_to_utf8(change.destination), change.directory});
        if (!change.directory) break;
        // The files are found at the new place and their old paths worked out from it: with /w/a
        // moved to /w/b, the file /w/b/x/n.pdf is reported as moved from /w/a/x/n.pdf.
        for_each_file(change.destination, [&](const fs::path& file) {
          handler_.on_moved({platform::path_to_utf8(change.path / file.lexically_relative(change.destination)),
                             platform::path_to_utf8(file), false});
        });
        break;
      }
    }
  }

  // Used for the watch and for the walk below, so both leave out the same folders.
  bool skipped(const fs::path& directory) const {
    return ignore_hidden_ && starts_with(platform::path_to_utf8(directory.filename()), '.');
  }

  template <typename F>
  void for_each_file(const fs::path& root, F&& visit) {
    std::error_code ec;
    // With an error code, a root that has vanished ends the walk quietly instead of throwing on
    // the watch's thread.
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      // Kept apart from ec, so that one entry whose type cannot be read does not end the walk.
      std::error_code type_ec;
      // Tested first, as the two tests below follow links and would take a link for its target.
      if (it->is_symlink(type_ec)) continue;
      if (it->is_directory(type_ec)) {
        // The iterator would enter the folder on its next step unless told not to.
        if (skipped(it->path())) it.disable_recursion_pending();
      } else if (it->is_regular_file(type_ec)) {
        visit(it->path());
      }
    }
  }

  DebouncedEventHandler& handler_;
  std::function<void()> overflow_;
  bool ignore_hidden_;
  std::unique_ptr<platform::FolderWatch> watch_;
};

// ---------------------------------------------------------------------------
// FileWatcher

FileWatcher::FileWatcher(const std::vector<std::string>& folders_to_watch,
                         const std::vector<std::string>& file_extensions, FileCallback callback,
                         RenameCallback rename_callback, FileCallback delete_callback, double max_file_size_mb,
                         double debounce_seconds, bool ignore_hidden,
                         std::optional<std::vector<std::string>> ignore_extensions)
    : callback_(std::move(callback)),
      rename_callback_(std::move(rename_callback)),
      delete_callback_(std::move(delete_callback)),
      max_file_size_(static_cast<std::uintmax_t>(max_file_size_mb * 1024 * 1024)),
      debounce_seconds_(debounce_seconds),
      ignore_hidden_(ignore_hidden) {
  const fs::path home = platform::home_directory();
  for (const auto& folder : folders_to_watch) {
    fs::path path = platform::path_from_utf8(folder);
    // "~" becomes the home folder and "~/Docs" its Docs folder; "~name" is left as typed. The
    // slash is cut off as well, because joining an absolute path would discard home.
    if (!folder.empty() && folder[0] == '~' && (folder.size() == 1 || folder[1] == '/'))
      path = home / platform::path_from_utf8(folder.substr(folder.size() > 1 ? 2 : 1));
    std::error_code ec;
    // Checked before canonical(), so that the error names the folder as it was configured.
    if (!fs::exists(path, ec)) throw FileNotFoundError("Folder does not exist: " + folder);
    if (!fs::is_directory(path, ec)) throw std::runtime_error("Path is not a directory: " + folder);
    // Events are named under the folder as kept here: one spelling of its drive.
    folders_.push_back(platform::with_upper_drive_letter(fs::canonical(path)));
  }
  // Both sets hold the extensions in ASCII lower case.
  for (const auto& ext : file_extensions) valid_extensions_.insert(ascii_lower(ext));
  for (const auto& ext : ignore_extensions.value_or(std::vector<std::string>{})) ignore_extensions_.insert(ascii_lower(ext));
}

FileWatcher::~FileWatcher() { stop(); }

// start() copies the callback into the notifier, so one set while watching takes effect at the
// next start.
void FileWatcher::set_overflow_callback(std::function<void()> callback) { overflow_callback_ = std::move(callback); }

void FileWatcher::start() {
  if (is_watching_) {
    say("File watcher is already running");
    return;
  }
  DebouncedEventHandler::Settings settings{valid_extensions_, ignore_extensions_, max_file_size_,
                                           debounce_seconds_,  ignore_hidden_,     folders_};
  // Made before the notifier, which refers to it and may deliver changes as soon as its watch
  // starts.
  handler_ = std::make_unique<DebouncedEventHandler>(callback_, rename_callback_, delete_callback_, settings);
  notifier_ = std::make_unique<Notifier>(*handler_, overflow_callback_, ignore_hidden_);
  notifier_->start(folders_);
  for (const auto& folder : folders_) say("Watching folder: {}", platform::path_to_utf8(folder));
  is_watching_ = true;

  std::string extensions;
  for (const auto& ext : valid_extensions_) extensions += (extensions.empty() ? "" : ", ") + ext;
  say("File watcher started. Monitoring {} folder(s)", folders_.size());
  say("Valid extensions: {}", extensions);
  say("Max file size: {} MB", max_file_size_ / (1024 * 1024));
  say("Debounce delay: {} seconds", decimal_text(debounce_seconds_));
}

void FileWatcher::stop() {
  if (!is_watching_) return;
  // Closed first, so that changes still arriving are dropped in schedule(). The notifier goes next
  // and the handler last, because the notifier refers to it.
  handler_->close();
  notifier_->stop();
  notifier_.reset();
  handler_.reset();
  is_watching_ = false;
  say("File watcher stopped");
}

}  // namespace kavrel
