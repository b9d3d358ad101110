// The service's private temporary directory on Windows: under the user's
// own temporary folder (%TEMP%, inside the profile, which only the user
// and the system may open), one folder per running service.
#include <windows.h>

#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "extract/extraction_worker.h"
#include "platform/process_alive.h"
#include "platform/text_paths.h"

namespace kavrel {

std::filesystem::path private_temp_directory() {
  const auto tmp = std::filesystem::temp_directory_path() / "kavrel" / "tmp";
  std::error_code ec;
  std::filesystem::create_directories(tmp, ec);
  // A link planted in the place of ours is not ours.
  if (ec || std::filesystem::is_symlink(tmp.parent_path()) || std::filesystem::is_symlink(tmp) ||
      !std::filesystem::is_directory(tmp))
    throw std::runtime_error(fmt::format("{} is not a private directory of this user", platform::path_to_utf8(tmp)));
  // One folder per running service; what a killed one left goes now.
  const long long own_pid = static_cast<long long>(::GetCurrentProcessId());
  for (const auto& entry : std::filesystem::directory_iterator(tmp, ec)) {
    long long pid = 0;
    try {
      pid = std::stoll(platform::path_to_utf8(entry.path().filename()));
    } catch (const std::exception&) {
    }
    if (pid > 0 && (pid == own_pid || platform::process_is_running(pid))) continue;
    std::filesystem::remove_all(entry.path(), ec);
  }
  const auto own = tmp / std::to_string(own_pid);
  std::filesystem::create_directory(own, ec);
  if (ec) throw std::runtime_error(fmt::format("cannot create {}: {}", platform::path_to_utf8(own), ec.message()));
  return own;
}

}  // namespace kavrel
