/*
 * Keeps one process-wide folder that, once set from the environment, takes precedence over the
 * folder of the running executable.
 */
#include "common/program_dir.h"

#include "platform/text_paths.h"

namespace fs = std::filesystem;

namespace kavrel {
namespace {

fs::path& adopted() {
  static fs::path dir;
  return dir;
}

}  // namespace

fs::path executable_dir() { return platform::executable_path().parent_path(); }

fs::path program_dir() {
  const fs::path& dir = adopted();
  return dir.empty() ? executable_dir() : dir;
}

void adopt_program_dir_from_environment() {
  const auto named = platform::environment_value(PROGRAM_DIR_VARIABLE);
  // An empty value counts like a missing one, so the executable's folder stays in force.
  if (named && !named->empty()) adopted() = platform::path_from_utf8(*named);
  platform::set_environment_value(PROGRAM_DIR_VARIABLE, std::nullopt);
}

}  // namespace kavrel
