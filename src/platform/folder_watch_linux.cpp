/*
 * Turns inotify events into folder changes on a thread of its own. The constructor watches every
 * folder it can reach under the roots and then starts the thread, which sleeps in poll() until
 * events arrive or the destructor signals the eventfd. Events carry only a watch descriptor and a
 * name, so a map from descriptors to folders supplies the full path and has to follow each rename.
 * The first half of a rename waits in a queue until its partner comes or the pairing window ends.
 */
#include "platform/folder_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "platform/text_paths.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace kavrel::platform {

// Every member is owned by the watch's thread once the constructor has
// started it.
struct FolderWatch::State {
  // While a half is waiting, the loop wakes at least every 50 ms, so a move out of the tree is
  // normally reported as a deletion some 250 to 300 ms after it was read.
  static constexpr auto kMovePairingWindow = std::chrono::milliseconds(250);
  static constexpr std::uint32_t kMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE |
                                         IN_MOVED_FROM | IN_MOVED_TO | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

  struct PendingMove {
    std::uint32_t cookie;
    fs::path path;
    bool is_directory;
    Clock::time_point seen;
  };

  Sink sink;
  FolderWatchOptions options;
  int fd = -1;
  int wake_fd = -1;
  std::thread thread;
  // Watch descriptor to the folder's current path.
  std::unordered_map<int, fs::path> directories;
  // In order of arrival, so the oldest is in front.
  std::deque<PendingMove> moves;
  bool limit_reported = false;

  // Also cleans up when the constructor throws halfway, so either descriptor may still be -1.
  ~State() {
    if (wake_fd >= 0) ::close(wake_fd);
    if (fd >= 0) ::close(fd);
  }

  void run() {
    // Aligned because the events are read in place through a cast pointer.
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      // Built anew each round, so after an interrupted poll() both revents are zero and nothing is
      // read.
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      const int timeout = moves.empty() ? -1 : 50;
      if (::poll(fds, 2, timeout) < 0 && errno != EINTR) break;
      // The stop comes before waiting events; halves of moves still queued are not reported.
      if (fds[1].revents & POLLIN) break;
      if (fds[0].revents & POLLIN) {
        // The descriptor is non-blocking, so this empties the kernel's queue and ends when read()
        // finds nothing more.
        for (;;) {
          const ssize_t length = ::read(fd, buffer, sizeof buffer);
          if (length <= 0) break;
          for (ssize_t offset = 0; offset < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            handle(*event);
            // Events vary in size: a fixed header, then len bytes of name with its padding.
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
          }
        }
      }
      // Done after the queue is drained, so that a second half already delivered is paired before
      // its first half can expire.
      expire_moves(Clock::now() - kMovePairingWindow);
    }
  }

  void handle(const inotify_event& event) {
    // Tested before the lookup, because an overflow carries the descriptor -1, which no folder
    // has.
    if (event.mask & IN_Q_OVERFLOW) {
      sink({FolderChange::Kind::kOverflow, {}, {}, true});
      return;
    }
    auto dir = directories.find(event.wd);
    if (dir == directories.end()) return;
    // The kernel has dropped this watch, for instance because the folder was deleted. For a watch
    // removed by expire_moves the entry is already gone, and the lookup above returns first.
    if (event.mask & IN_IGNORED) {
      directories.erase(dir);
      return;
    }
    if (event.len == 0) return;  // an event about the watched directory itself
    const fs::path path = dir->second / event.name;
    const bool is_directory = event.mask & IN_ISDIR;

    if (event.mask & IN_MOVED_FROM) {
      moves.push_back({event.cookie, path, is_directory, Clock::now()});
    } else if (event.mask & IN_MOVED_TO) {
      moved_in(event.cookie, path, is_directory);
    } else if (event.mask & IN_CREATE) {
      // Watched before it is reported, so that a caller enumerating it
      // misses nothing that arrives afterwards.
      if (is_directory) watch_tree(path);
      sink({FolderChange::Kind::kCreated, path, {}, is_directory});
    } else if (event.mask & IN_DELETE) {
      sink({FolderChange::Kind::kDeleted, path, {}, is_directory});
    } else if (event.mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) {
      // One save can raise several of these events, so the sink may get more than one modification
      // for it.
      sink({FolderChange::Kind::kModified, path, {}, is_directory});
    }
  }

  // The second half of a rename inside the tree, or something moved in from outside.
  void moved_in(std::uint32_t cookie, const fs::path& path, bool is_directory) {
    auto from = std::find_if(moves.begin(), moves.end(), [&](const PendingMove& m) { return m.cookie == cookie; });
    if (from == moves.end()) {
      if (is_directory) watch_tree(path);
      sink({FolderChange::Kind::kCreated, path, {}, is_directory});
      return;
    }
    // Copied because the erase below destroys the queued entry.
    const fs::path source = from->path;
    moves.erase(from);
    // When /r/a becomes /r/b, the entry /r/a is set to /r/b and /r/a/x to /r/b/x; otherwise later
    // events would be reported under the old names.
    if (is_directory) {
      // The watches follow the moved directory; only the names we keep for them change.
      for (auto& [wd, watched] : directories) {
        // The moved folder itself must not become "path/.": its files would be reported as "path/./name".
        if (watched == source) watched = path;
        else if (is_within(watched, source)) watched = path / watched.lexically_relative(source);
      }
    }
    sink({FolderChange::Kind::kMoved, source, path, is_directory});
  }

  // A move whose other half never came left the watched tree: for us it is gone.
  void expire_moves(Clock::time_point older_than) {
    // The front is the oldest, so the first entry still inside the window ends the search.
    while (!moves.empty() && moves.front().seen <= older_than) {
      const PendingMove move = moves.front();
      moves.pop_front();
      if (move.is_directory) {
        // Watches stick to a folder wherever it goes, so without this its changes would still be
        // reported under the path it has left.
        for (auto it = directories.begin(); it != directories.end();) {
          if (is_within(it->second, move.path)) {
            inotify_rm_watch(fd, it->first);
            it = directories.erase(it);
          } else {
            ++it;
          }
        }
      }
      sink({FolderChange::Kind::kDeleted, move.path, {}, move.is_directory});
    }
  }

  bool skipped(const fs::path& directory) const { return options.skip_folder && options.skip_folder(directory); }

  // Watches `root` and every directory below it; false when root itself failed.
  bool watch_tree(const fs::path& root) {
    // The root is watched before its content is listed, so a folder created meanwhile is found by
    // the walk, by an event or by both. Watching one twice is harmless: inotify returns the same
    // descriptor and the entry is overwritten.
    if (!add_watch(root)) return false;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      // is_directory() follows links, hence the second test: linked folders are not watched.
      if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
      if (skipped(it->path())) {
        // Without this the walk would still descend into the skipped folder.
        it.disable_recursion_pending();
        continue;
      }
      // A subfolder that fails does not stop the walk; add_watch does the reporting.
      add_watch(it->path());
    }
    return true;
  }

  bool add_watch(const fs::path& directory) {
    const int wd = inotify_add_watch(fd, directory.c_str(), kMask);
    if (wd >= 0) {
      directories[wd] = directory;
      return true;
    }
    const int error = errno;
    // ENOSPC stands for the watch limit and is reported once per FolderWatch, since every further
    // folder would fail alike. ENOENT stays silent: the folder has already gone.
    if (error == ENOSPC && !limit_reported) {
      limit_reported = true;
      std::string limit = "?";
      std::ifstream("/proc/sys/fs/inotify/max_user_watches") >> limit;
      unwatched("Cannot watch " + directory.string() +
                    ": the kernel's inotify watch limit (fs.inotify.max_user_watches = " + limit +
                    ") is reached. Folders beyond it are not watched for changes; raise the limit with sysctl to "
                    "watch them all.",
                true);
    } else if (error != ENOSPC && error != ENOENT) {
      unwatched("Cannot watch " + directory.string() + ": " + std::strerror(error), false);
    }
    // The constructor reads errno after a failed watch_tree, and the reporting above may have
    // changed it.
    errno = error;
    return false;
  }

  // Called on the constructing thread during the first walk, later on the watch's own thread.
  void unwatched(const std::string& text, bool limit_reached) const {
    if (options.unwatched) options.unwatched(text, limit_reached);
  }
};

FolderWatch::FolderWatch(const std::vector<fs::path>& roots, Sink sink, FolderWatchOptions options)
    : state_(std::make_unique<State>()) {
  state_->sink = std::move(sink);
  state_->options = std::move(options);
  state_->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (state_->fd < 0) throw std::runtime_error(std::string("Cannot start inotify: ") + std::strerror(errno));
  state_->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (state_->wake_fd < 0) throw std::runtime_error(std::string("Cannot create eventfd: ") + std::strerror(errno));
  for (const auto& root : roots) {
    // Past the kernel's watch limit the service still runs, unwatched there (reported above).
    if (!state_->watch_tree(root) && errno != ENOSPC)
      throw std::runtime_error("Cannot watch " + root.string() + ": " + std::strerror(errno));
  }
  // The thread gets a plain pointer to the state, which stays valid because the destructor joins
  // before the state is freed.
  state_->thread = std::thread([state = state_.get()] { state->run(); });
}

FolderWatch::~FolderWatch() {
  if (!state_->thread.joinable()) return;
  const std::uint64_t one = 1;
  // The loop never reads the eventfd, so it stays readable and the stop is noticed even if the
  // thread is busy in the sink. The watch must not be destroyed from within the sink, as the
  // thread would then have to join itself.
  [[maybe_unused]] auto written = ::write(state_->wake_fd, &one, sizeof one);
  state_->thread.join();
}

}  // namespace kavrel::platform
