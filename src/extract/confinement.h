#pragma once
// What the extraction worker may do, and the one call that holds a process
// to it.
//
// The worker runs MuPDF, libzip, expat, libvips and Tesseract on hostile
// files; a reader that is taken over must find itself able to touch nothing
// but the document it was handed, its own memory and its private temporary
// directory. The policy below is stated in terms any system can enforce
// (trees it may read, the one tree it may write, a memory ceiling, no other
// process, no network, no program); confinement_linux.cpp enforces it with
// an address-space limit, no new privileges, a seccomp allow-list of system
// calls and Landlock. Another system's mechanism stands behind the same call.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kavrel {

struct ConfinementPolicy {
  std::uint64_t memory_mb = 2048;  // address space
  // Trees the readers may read: libraries loaded lazily, Tesseract's data,
  // the system's configuration files they read. Missing ones are skipped.
  std::vector<std::filesystem::path> readable;
  // Files that may also be written (/dev/null).
  std::vector<std::filesystem::path> writable_files;
  // The one tree it may create, write and remove files in; none if empty.
  std::filesystem::path writable;
};

// The worker's policy: the system trees its readers need, and temp_directory
// (empty: nowhere) to write pictures taken out of documents into.
ConfinementPolicy worker_policy(std::uint64_t memory_mb, const std::filesystem::path& temp_directory);

// What the running system could enforce of a policy.
struct ConfinementResult {
  // False when the kernel has no Landlock: the file system stays open to
  // the process (the system-call filter still holds).
  bool filesystem_confined = false;
  int landlock_abi = 0;
  // How file access is confined, for the log ("by Landlock ABI 3").
  std::string file_access;
};

// Whether this system can confine a process's file-system access.
bool filesystem_confinement_available();

// Applies policy to the calling process for the rest of its life; threads
// started afterwards inherit it. Throws std::runtime_error when a part the
// system offers cannot be applied.
ConfinementResult confine_process(const ConfinementPolicy& policy);

}  // namespace kavrel
