/*
 * Reports changes below a set of folders, subfolders included, by calling a sink from a background
 * thread. The constructor opens a directory handle and an event for each root, starts the first
 * overlapped read and launches the thread. That thread waits on the events, turns the records of a
 * finished read into sink calls and then arms the same root again, since one read reports one
 * batch. The destructor signals the stop event and joins the thread before the shared State is
 * released.
 */
#include "platform/folder_watch.h"

#include <windows.h>

#include <stdexcept>
#include <thread>

#include "platform/system_error.h"
#include "platform/wide_text.h"

namespace kavrel::platform {
namespace {

constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_SIZE |
                          FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION;

// The system writes into overlapped and buffer while a read is pending, so a Root must not move in
// memory: it is not copyable and is held through a unique_ptr.
struct Root {
  std::filesystem::path path;
  HANDLE directory = INVALID_HANDLE_VALUE;
  HANDLE event = nullptr;
  OVERLAPPED overlapped{};
  // DWORD-aligned, as the call requires; 64 KiB is the most a network share takes.
  std::vector<DWORD> buffer = std::vector<DWORD>(16 * 1024);
  std::filesystem::path pending_old;  // the old name of a rename in two records

  Root() = default;
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;
  ~Root() {
    // Cancelling only requests the end of the read. The waiting call that follows returns once the
    // system has finished with overlapped and buffer, which are freed right after this destructor.
    if (directory != INVALID_HANDLE_VALUE) {
      ::CancelIoEx(directory, nullptr);
      DWORD ignored = 0;
      ::GetOverlappedResult(directory, &overlapped, &ignored, TRUE);
      ::CloseHandle(directory);
    }
    if (event) ::CloseHandle(event);
  }
};

bool names_directory(const std::filesystem::path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a link to a folder counts as no directory. A path
  // that has vanished since its record was written gives false through ec instead of an exception.
  return std::filesystem::is_directory(std::filesystem::symlink_status(path, ec));
}

}  // namespace

struct FolderWatch::State {
  std::vector<std::unique_ptr<Root>> roots;
  HANDLE stop = nullptr;
  Sink sink;
  FolderWatchOptions options;
  std::thread thread;

  ~State() {
    roots.clear();
    if (stop) ::CloseHandle(stop);
  }

  // Starts the next read on cleared overlapped state. Buffer contents are overwritten, so the
  // previous batch must be delivered first; changes made between two reads are kept by the system
  // for the open handle.
  bool arm(Root& root) {
    root.overlapped = OVERLAPPED{};
    root.overlapped.hEvent = root.event;
    return ::ReadDirectoryChangesW(root.directory, root.buffer.data(),
                                   static_cast<DWORD>(root.buffer.size() * sizeof(DWORD)), TRUE, kFilter, nullptr,
                                   &root.overlapped, nullptr);
  }

  bool inside_skipped_folder(const std::filesystem::path& root, const std::filesystem::path& relative) const {
    if (!options.skip_folder) return false;
    std::filesystem::path folder = root;
    // Asks about each folder between the root and the entry, but not the entry itself: for
    // a\b\c.txt it tries root\a, then root\a\b. A change to the skipped folder's own entry is
    // therefore still reported.
    for (const auto& part : relative.parent_path()) {
      folder /= part;
      if (options.skip_folder(folder)) return true;
    }
    return false;
  }

  void deliver(Root& root, DWORD size) {
    if (size == 0) {
      // The system's buffer overflowed: the records are lost.
      sink({FolderChange::Kind::kOverflow, root.path, {}, true});
      return;
    }
    const auto* bytes = reinterpret_cast<const char*>(root.buffer.data());
    for (DWORD offset = 0;;) {
      const auto* record = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(bytes + offset);
      // FileNameLength counts bytes and the name has no terminator: 10 bytes make 5 characters.
      const std::filesystem::path relative = std::wstring(record->FileName, record->FileNameLength / sizeof(wchar_t));
      const std::filesystem::path path = root.path / relative;
      const DWORD action = inside_skipped_folder(root.path, relative) ? 0 : record->Action;
      switch (action) {
        case FILE_ACTION_ADDED:
          sink({FolderChange::Kind::kCreated, path, {}, names_directory(path)});
          break;
        case FILE_ACTION_MODIFIED:
          sink({FolderChange::Kind::kModified, path, {}, names_directory(path)});
          break;
        case FILE_ACTION_REMOVED:
          // A deleted path can no longer be asked what it was, so the directory mark is false
          // here.
          sink({FolderChange::Kind::kDeleted, path, {}, false});
          break;
        case FILE_ACTION_RENAMED_OLD_NAME:
          // Held in the Root rather than in a local, so the pair still matches when the new name
          // arrives in the next batch.
          root.pending_old = path;
          break;
        case FILE_ACTION_RENAMED_NEW_NAME:
          // Without a remembered old name the entry is new to the receiver, so it is reported as
          // created.
          if (root.pending_old.empty()) sink({FolderChange::Kind::kCreated, path, {}, names_directory(path)});
          else sink({FolderChange::Kind::kMoved, root.pending_old, path, names_directory(path)});
          root.pending_old.clear();
          break;
        default:
          break;
      }
      if (record->NextEntryOffset == 0) break;
      // The offset is relative to the current record, and zero marks the last one.
      offset += record->NextEntryOffset;
    }
  }

  void run() {
    // waits[0] is the stop event and waits[i + 1] belongs to roots[i]; both lists must shrink
    // together to keep that offset.
    std::vector<HANDLE> waits{stop};
    for (auto& root : roots) waits.push_back(root->event);
    for (;;) {
      const DWORD which = ::WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, INFINITE);
      if (which == WAIT_OBJECT_0 || which == WAIT_FAILED) return;
      // With which at WAIT_OBJECT_0 + 2, the root is roots[1]. If several events are set the
      // lowest index is returned, so a stop request goes before pending changes.
      Root& root = *roots[which - WAIT_OBJECT_0 - 1];
      DWORD size = 0;
      const bool done = ::GetOverlappedResult(root.directory, &root.overlapped, &size, FALSE);
      if (done) deliver(root, size);
      else if (::GetLastError() == ERROR_NOTIFY_ENUM_DIR) sink({FolderChange::Kind::kOverflow, root.path, {}, true});
      if (!arm(root)) {
        // The folder itself is gone: the service learns it from its parent's records.
        waits.erase(waits.begin() + (which - WAIT_OBJECT_0));
        roots.erase(roots.begin() + (which - WAIT_OBJECT_0 - 1));
        if (roots.empty()) return;
      }
    }
  }
};

FolderWatch::FolderWatch(const std::vector<std::filesystem::path>& roots, Sink sink, FolderWatchOptions options)
    : state_(std::make_unique<State>()) {
  state_->sink = std::move(sink);
  state_->options = std::move(options);
  state_->stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The stop event takes one of the 64 places a single wait allows, which leaves 63 roots.
  if (roots.size() + 1 > MAXIMUM_WAIT_OBJECTS) throw std::runtime_error("too many folders to watch at once");
  for (const auto& path : roots) {
    auto root = std::make_unique<Root>();
    root->path = path;
    // FILE_FLAG_BACKUP_SEMANTICS is needed to open a directory at all, and sharing delete access
    // lets others rename or remove it while it is watched.
    root->directory = ::CreateFileW(path.c_str(), FILE_LIST_DIRECTORY,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (root->directory == INVALID_HANDLE_VALUE)
      throw std::runtime_error("Cannot watch " + to_utf8(path.native()) + ": " + system_error_text(::GetLastError()));
    root->event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Root& armed = *root;
    state_->roots.push_back(std::move(root));
    if (!state_->arm(armed))
      throw std::runtime_error("Cannot watch " + to_utf8(path.native()) + ": " + system_error_text(::GetLastError()));
  }
  // The thread borrows the State by raw pointer, so it starts last, when the roots are complete,
  // and must be joined before state_ goes.
  state_->thread = std::thread([state = state_.get()] { state->run(); });
}

FolderWatch::~FolderWatch() {
  ::SetEvent(state_->stop);
  if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace kavrel::platform
