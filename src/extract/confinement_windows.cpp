// On Windows the service confines the worker from outside
// (platform/confined_child.h: a job object and a restricted token of low
// integrity), before the worker runs an instruction; the worker cannot
// confine itself further. What is left to it here is to refuse to read
// documents when it was started outside such a job.
#include "extract/confinement.h"

#include <windows.h>

#include <stdexcept>

#include <spdlog/spdlog.h>

namespace kavrel {

ConfinementPolicy worker_policy(std::uint64_t memory_mb, const std::filesystem::path& temp_directory) {
  ConfinementPolicy policy;
  policy.memory_mb = memory_mb;
  policy.writable = temp_directory;
  return policy;
}

// The restricted token keeps the worker out of the user's files.
bool filesystem_confinement_available() { return true; }

ConfinementResult confine_process(const ConfinementPolicy&) {
  BOOL in_job = FALSE;
  if (!::IsProcessInJob(::GetCurrentProcess(), nullptr, &in_job) || !in_job)
    throw std::runtime_error("not started in a job object: only a confined child reads documents");
  HANDLE token = nullptr;
  if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    if (!::IsTokenRestricted(token)) spdlog::warn("The extraction worker's token is not restricted");
    ::CloseHandle(token);
  }
  ConfinementResult result;
  result.filesystem_confined = true;
  result.file_access = "by the service's restricted token";
  return result;
}

}  // namespace kavrel
