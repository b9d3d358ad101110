/*
 * Replaces a file's content by filling a temporary file beside it and renaming that over the
 * target, and reads whole files back. TempFile owns the descriptor and the temporary name: a throw
 * before mark_renamed unwinds through its destructor, which closes and unlinks. The order in
 * write_file_atomically matters: content, mode, fsync and close all succeed before the rename, and
 * the directory is synced last.
 */
#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>

namespace kavrel {

namespace {

std::runtime_error write_error(const std::string& what, const std::filesystem::path& path, int error) {
  return std::runtime_error("Cannot " + what + " " + path.string() + ": " + std::strerror(error));
}

// Closes the descriptor and removes the temporary file unless the rename happened.
class TempFile {
 public:
  explicit TempFile(const std::filesystem::path& target) {
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
      path_ =
          target.parent_path() / ("." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) +
                                  "-" + std::to_string(random() % 1000000000));
      // Mode 0666 so that a new target gets the permissions the umask gives any new file.
      fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ >= 0) return;
      // Only a name already taken is worth another try with a new random number; other errors end
      // the search at once.
      if (errno != EEXIST) throw write_error("create a temporary file for", target, errno);
    }
    throw write_error("create a temporary file for", target, EEXIST);
  }
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!renamed_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  int close() {
    int result = ::close(fd_);
    // Cleared even when close fails, so the destructor cannot close a descriptor number that may
    // since belong to another file.
    fd_ = -1;
    return result;
  }
  void mark_renamed() { renamed_ = true; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool renamed_ = false;
};

void write_all(int fd, std::string_view content, const std::filesystem::path& target) {
  while (!content.empty()) {
    ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw write_error("write", target, errno);
    }
    // A write may take fewer bytes than offered; the remainder goes round again.
    content.remove_prefix(static_cast<size_t>(written));
  }
}

}  // namespace

void write_file_atomically(const std::filesystem::path& target_in, std::string_view content) {
  // A symlinked file keeps its link: the file it points to is the one replaced.
  std::filesystem::path target = target_in;
  std::error_code ec;
  if (std::filesystem::is_symlink(target, ec)) {
    // Also resolves a link whose target does not exist yet. On an error the link's own path stays
    // the target, and the rename then replaces the link.
    auto resolved = std::filesystem::weakly_canonical(target, ec);
    if (!ec) target = resolved;
  }
  // A bare name such as "a.txt" has an empty parent path, which the directory open at the end
  // could not use.
  if (target.parent_path().empty()) target = std::filesystem::current_path() / target;

  struct stat existing {};
  const bool exists = ::stat(target.c_str(), &existing) == 0;

  TempFile temp(target);
  write_all(temp.fd(), content, target);
  // The mask drops the file type bits: 0100644 becomes 0644. Unlike the mode given to open, fchmod
  // ignores the umask.
  if (exists && ::fchmod(temp.fd(), existing.st_mode & 07777) != 0) {
    throw write_error("set permissions on", temp.path(), errno);
  }
  if (::fsync(temp.fd()) != 0) throw write_error("flush", temp.path(), errno);
  if (temp.close() != 0) throw write_error("close", temp.path(), errno);
  if (::rename(temp.path().c_str(), target.c_str()) != 0) throw write_error("replace", target, errno);
  temp.mark_renamed();

  // Makes the rename itself durable; a failure here cannot undo the new content.
  int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

std::string read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  return text;
}

}  // namespace kavrel
