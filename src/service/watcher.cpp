#include "service/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <list>
#include <mutex>
#include <unordered_map>

#include <fmt/core.h>
#include <spdlog/spdlog.h>

#include "common/console.h"
#include "common/errors.h"
#include "common/text.h"
#include "store/database.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace kavrel {
namespace {

bool starts_with(const std::string& text, char c) { return !text.empty() && text.front() == c; }

// A float as Python writes it: shortest round trip, never without a fraction.
std::string decimal_text(double value) {
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

std::string tuple_text(std::initializer_list<std::string> args) {
  std::string text = "(";
  for (const auto& arg : args) {
    if (text.size() > 1) text += ", ";
    text += "'" + arg + "'";
  }
  text += args.size() == 1 ? ",)" : ")";
  return text;
}

// Whether `path` lies inside `root`, compared component by component.
bool is_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;  // a trailing separator on the root
    if (p == path.end() || *p != *r) return false;
    ++p;
  }
  return true;
}

Clock::duration seconds(double value) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
}

}  // namespace

// ---------------------------------------------------------------------------
// DebouncedEventHandler

struct DebouncedEventHandler::State {
  struct Entry {
    std::string key;
    Clock::time_point deadline;
    std::function<void(State&)> action;
    std::string args;  // shown when the action itself fails
  };

  Settings settings;
  FileCallback created;
  RenameCallback renamed;
  FileCallback deleted;

  std::mutex mutex;
  std::condition_variable wake;
  // Pending events, in the order their keys were first scheduled since they last fired.
  std::list<Entry> pending;
  std::unordered_map<std::string, std::list<Entry>::iterator> by_key;
  bool stopping = false;
  bool finished = false;
  std::condition_variable finished_cv;

  bool is_in_hidden_directory(const fs::path& path) const {
    for (const auto& root : settings.watched_roots) {
      if (!is_within(path, root)) continue;
      // Only the first containing root counts; the root's own name does not.
      for (const auto& part : path.lexically_relative(root).parent_path()) {
        if (starts_with(part.string(), '.') && part != "." && part != "..") return true;
      }
      return false;
    }
    return starts_with(path.parent_path().filename().string(), '.');
  }

  bool should_process_file(const fs::path& path) const {
    std::error_code ec;
    // Not through a link: it may lead anywhere on the disk, outside the watched folders.
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) return false;
    const std::string name = path.filename().string();
    if (starts_with(name, '~')) return false;
    if (settings.ignore_hidden && starts_with(name, '.')) return false;
    if (settings.ignore_hidden && is_in_hidden_directory(path)) return false;
    const std::string suffix = file_suffix(path);
    if (settings.ignore_extensions.count(suffix)) return false;
    if (!settings.valid_extensions.count(suffix)) return false;
    const auto size = fs::file_size(path, ec);
    return !ec && size <= settings.max_file_size;
  }

  void run() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      if (pending.empty()) {
        wake.wait_for(lock, std::chrono::seconds(1));
        continue;
      }
      auto earliest = Clock::time_point::max();
      for (const auto& entry : pending) earliest = std::min(earliest, entry.deadline);
      if (earliest > Clock::now()) {
        wake.wait_until(lock, earliest);
        continue;
      }
      std::vector<Entry> due;
      const auto now = Clock::now();
      for (auto it = pending.begin(); it != pending.end();) {
        if (it->deadline <= now) {
          by_key.erase(it->key);
          due.push_back(std::move(*it));
          it = pending.erase(it);
        } else {
          ++it;
        }
      }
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
  state_->settings = std::move(settings);
  state_->created = std::move(callback);
  state_->renamed = std::move(rename_callback);
  state_->deleted = std::move(delete_callback);
  thread_ = std::thread([state = state_] { state->run(); });
}

DebouncedEventHandler::~DebouncedEventHandler() { close(); }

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
  if (ended) thread_.join();
  else thread_.detach();  // a callback is still running; the thread keeps its own state alive
}

bool DebouncedEventHandler::should_process_file(const fs::path& path) const {
  return state_->should_process_file(path);
}

void DebouncedEventHandler::schedule(const std::string& key, std::function<void(State&)> action, std::string args) {
  const auto deadline = Clock::now() + seconds(state_->settings.debounce_seconds);
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;  // closed: later events are not delivered
    if (auto found = state_->by_key.find(key); found != state_->by_key.end()) {
      found->second->deadline = deadline;
      found->second->action = std::move(action);
    } else {
      state_->pending.push_back({key, deadline, std::move(action), std::move(args)});
      state_->by_key[key] = std::prev(state_->pending.end());
    }
  }
  state_->wake.notify_all();
}

void DebouncedEventHandler::on_created(const WatchEvent& event) { on_modified(event); }

void DebouncedEventHandler::on_modified(const WatchEvent& event) {
  if (event.is_directory || !should_process_file(event.src_path)) return;
  const std::string path = event.src_path;
  schedule(
      path,
      [path](State& state) {
        if (!state.should_process_file(path)) return;
        try {
          state.created(path);
        } catch (const std::exception& e) {
          say("Error in callback for {}: {}", path, e.what());
        }
      },
      tuple_text({path}));
}

void DebouncedEventHandler::on_moved(const WatchEvent& event) {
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
// The inotify notifier: one thread reading the kernel's events and turning
// them into handler calls. Every member below the constructor is owned by
// that thread once start() has run.

class FileWatcher::Notifier {
 public:
  Notifier(DebouncedEventHandler& handler, std::function<void()> overflow, bool ignore_hidden)
      : handler_(handler), overflow_(std::move(overflow)), ignore_hidden_(ignore_hidden) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error(fmt::format("Cannot start inotify: {}", std::strerror(errno)));
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) {
      ::close(fd_);
      throw std::runtime_error(fmt::format("Cannot create eventfd: {}", std::strerror(errno)));
    }
  }

  ~Notifier() {
    stop();
    ::close(wake_fd_);
    ::close(fd_);
  }

  // Watches `root` and every directory below it (on the caller's thread, before start).
  void watch_tree(const fs::path& root) { watch_directory_tree(root, /*report_files=*/false); }

  void start() {
    thread_ = std::thread([this] { run(); });
  }

  void stop() {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }

 private:
  static constexpr auto kMovePairingWindow = std::chrono::milliseconds(250);
  static constexpr std::uint32_t kMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE |
                                         IN_MOVED_FROM | IN_MOVED_TO | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

  struct PendingMove {
    std::uint32_t cookie;
    fs::path path;
    bool is_directory;
    Clock::time_point seen;
  };

  void run() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      const int timeout = moves_.empty() ? -1 : 50;
      if (::poll(fds, 2, timeout) < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) break;
      if (fds[0].revents & POLLIN) {
        for (;;) {
          const ssize_t length = ::read(fd_, buffer, sizeof buffer);
          if (length <= 0) break;
          for (ssize_t offset = 0; offset < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            handle(*event);
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
          }
        }
      }
      expire_moves(Clock::now() - kMovePairingWindow);
    }
  }

  void handle(const inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) {
      spdlog::warn("File change queue overflowed; rescanning the watched folders so no change is lost");
      if (overflow_) overflow_();
      return;
    }
    auto dir = directories_.find(event.wd);
    if (dir == directories_.end()) return;
    if (event.mask & IN_IGNORED) {
      directories_.erase(dir);
      return;
    }
    if (event.len == 0) return;  // an event about the watched directory itself
    const fs::path path = dir->second / event.name;
    const bool is_directory = event.mask & IN_ISDIR;

    if (event.mask & IN_MOVED_FROM) {
      moves_.push_back({event.cookie, path, is_directory, Clock::now()});
    } else if (event.mask & IN_MOVED_TO) {
      moved_in(event.cookie, path, is_directory);
    } else if (event.mask & IN_CREATE) {
      if (is_directory) watch_directory_tree(path, /*report_files=*/true);
      handler_.on_created({path.string(), {}, is_directory});
    } else if (event.mask & IN_DELETE) {
      handler_.on_deleted({path.string(), {}, is_directory});
    } else if (event.mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) {
      handler_.on_modified({path.string(), {}, is_directory});
    }
  }

  // The second half of a rename inside the tree, or something moved in from outside.
  void moved_in(std::uint32_t cookie, const fs::path& path, bool is_directory) {
    auto from = std::find_if(moves_.begin(), moves_.end(), [&](const PendingMove& m) { return m.cookie == cookie; });
    if (from == moves_.end()) {
      if (is_directory) watch_directory_tree(path, /*report_files=*/true);
      handler_.on_created({path.string(), {}, is_directory});
      return;
    }
    const fs::path source = from->path;
    moves_.erase(from);
    if (!is_directory) {
      handler_.on_moved({source.string(), path.string(), false});
      return;
    }
    // The watches follow the moved directory; only the names we keep for them change.
    for (auto& [wd, watched] : directories_) {
      if (is_within(watched, source)) watched = path / watched.lexically_relative(source);
    }
    handler_.on_moved({source.string(), path.string(), true});
    for_each_file(path, [&](const fs::path& file) {
      handler_.on_moved({(source / file.lexically_relative(path)).string(), file.string(), false});
    });
  }

  // A move whose other half never came left the watched tree: for us it is gone.
  void expire_moves(Clock::time_point older_than) {
    while (!moves_.empty() && moves_.front().seen <= older_than) {
      const PendingMove move = moves_.front();
      moves_.pop_front();
      if (move.is_directory) {
        for (auto it = directories_.begin(); it != directories_.end();) {
          if (is_within(it->second, move.path)) {
            inotify_rm_watch(fd_, it->first);
            it = directories_.erase(it);
          } else {
            ++it;
          }
        }
      }
      handler_.on_deleted({move.path.string(), {}, move.is_directory});
    }
  }

  bool skipped(const fs::path& directory) const {
    return ignore_hidden_ && starts_with(directory.filename().string(), '.');
  }

  void watch_directory_tree(const fs::path& root, bool report_files) {
    add_watch(root);
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const auto& entry = *it;
      std::error_code type_ec;
      if (entry.is_directory(type_ec) && !entry.is_symlink(type_ec)) {
        if (skipped(entry.path())) {
          it.disable_recursion_pending();
          continue;
        }
        add_watch(entry.path());
      } else if (report_files) {
        // Files that arrived before the directory's own watch did.
        handler_.on_created({entry.path().string(), {}, false});
      }
    }
  }

  template <typename F>
  void for_each_file(const fs::path& root, F&& visit) {
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      if (it->is_regular_file(type_ec) && !it->is_symlink(type_ec)) visit(it->path());
    }
  }

  void add_watch(const fs::path& directory) {
    const int wd = inotify_add_watch(fd_, directory.c_str(), kMask);
    if (wd >= 0) {
      directories_[wd] = directory;
      return;
    }
    if (errno == ENOSPC && !limit_reported_) {
      limit_reported_ = true;
      std::string limit = "?";
      std::ifstream("/proc/sys/fs/inotify/max_user_watches") >> limit;
      spdlog::error(
          "Cannot watch {}: the kernel's inotify watch limit (fs.inotify.max_user_watches = {}) is reached. "
          "Folders beyond it are not watched for changes; raise the limit with sysctl to watch them all.",
          directory.string(), limit);
    } else if (errno != ENOSPC && errno != ENOENT) {
      spdlog::warn("Cannot watch {}: {}", directory.string(), std::strerror(errno));
    }
  }

  DebouncedEventHandler& handler_;
  std::function<void()> overflow_;
  bool ignore_hidden_;
  int fd_ = -1;
  int wake_fd_ = -1;
  std::thread thread_;
  std::unordered_map<int, fs::path> directories_;
  std::deque<PendingMove> moves_;
  bool limit_reported_ = false;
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
  const char* home = std::getenv("HOME");
  for (const auto& folder : folders_to_watch) {
    fs::path path = folder;
    if (home && !folder.empty() && folder[0] == '~' && (folder.size() == 1 || folder[1] == '/'))
      path = fs::path(home) / folder.substr(folder.size() > 1 ? 2 : 1);
    std::error_code ec;
    if (!fs::exists(path, ec)) throw FileNotFoundError("Folder does not exist: " + folder);
    if (!fs::is_directory(path, ec)) throw std::runtime_error("Path is not a directory: " + folder);
    folders_.push_back(fs::canonical(path));
  }
  for (const auto& ext : file_extensions) valid_extensions_.insert(ascii_lower(ext));
  for (const auto& ext : ignore_extensions.value_or(std::vector<std::string>{})) ignore_extensions_.insert(ascii_lower(ext));
}

FileWatcher::~FileWatcher() { stop(); }

void FileWatcher::set_overflow_callback(std::function<void()> callback) { overflow_callback_ = std::move(callback); }

void FileWatcher::start() {
  if (is_watching_) {
    say("File watcher is already running");
    return;
  }
  DebouncedEventHandler::Settings settings{valid_extensions_, ignore_extensions_, max_file_size_,
                                           debounce_seconds_,  ignore_hidden_,     folders_};
  handler_ = std::make_unique<DebouncedEventHandler>(callback_, rename_callback_, delete_callback_, settings);
  notifier_ = std::make_unique<Notifier>(*handler_, overflow_callback_, ignore_hidden_);
  for (const auto& folder : folders_) {
    notifier_->watch_tree(folder);
    say("Watching folder: {}", folder.string());
  }
  notifier_->start();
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
  handler_->close();
  notifier_->stop();
  notifier_.reset();
  handler_.reset();
  is_watching_ = false;
  say("File watcher stopped");
}

}  // namespace kavrel
