#include "common/program_dir.h"

#include <cstdlib>

namespace fs = std::filesystem;

namespace kavrel {
namespace {

fs::path& adopted() {
  static fs::path dir;
  return dir;
}

}  // namespace

fs::path executable_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

fs::path program_dir() {
  const fs::path& dir = adopted();
  return dir.empty() ? executable_dir() : dir;
}

void adopt_program_dir_from_environment() {
  const char* named = std::getenv(PROGRAM_DIR_VARIABLE);
  if (named && *named) adopted() = named;
  unsetenv(PROGRAM_DIR_VARIABLE);
}

}  // namespace kavrel
