// The service's private temporary directory on Linux: a folder of mode
// 0700 that this user owns, one per running service.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "extract/extraction_worker.h"

namespace kavrel {

std::filesystem::path private_temp_directory() {
  std::filesystem::path base;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
    base = std::filesystem::path(runtime) / "kavrel";
  else
    base = std::filesystem::temp_directory_path() / fmt::format("kavrel-{}", getuid());
  for (const auto& dir : {base, base / "tmp"}) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      throw std::runtime_error(fmt::format("cannot create {}: {}", dir.string(), std::strerror(errno)));
    struct stat st {};
    // Someone else's directory, or a link planted in a shared /tmp, is not ours.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid())
      throw std::runtime_error(fmt::format("{} is not a private directory of this user", dir.string()));
    ::chmod(dir.c_str(), 0700);
  }
  // One folder per running service; what a killed one left goes now.
  const auto tmp = base / "tmp";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(tmp, ec)) {
    const std::string name = entry.path().filename().string();
    pid_t pid = 0;
    try {
      pid = static_cast<pid_t>(std::stol(name));
    } catch (const std::exception&) {
    }
    if (pid > 0 && (pid == getpid() || ::kill(pid, 0) == 0 || errno != ESRCH)) continue;
    std::filesystem::remove_all(entry.path(), ec);
  }
  const auto own = tmp / std::to_string(getpid());
  if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::runtime_error(fmt::format("cannot create {}: {}", own.string(), std::strerror(errno)));
  return own;
}

}  // namespace kavrel
