#include "platform/command_line.h"
#include "platform/desktop_open.h"
#include "platform/text_paths.h"

namespace kavrel::platform {

std::string opener_path_argument(const std::string& target) {
  if (!target.empty() && target[0] == '-') return "./" + target;
  return target;
}

std::string explorer_command_line(const std::filesystem::path& explorer, const std::filesystem::path& file) {
  // A Windows path holds no quote, so quoting it whole is enough; the comma
  // after /select belongs to Explorer's syntax, and one inside the quotes is
  // part of the name.
  return quote_windows_argument(path_to_utf8(explorer)) + " /select,\"" + path_to_utf8(file.lexically_normal().make_preferred()) + "\"";
}

}  // namespace kavrel::platform
