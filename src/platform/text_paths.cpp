#include "platform/text_paths.h"

namespace kavrel::platform {

bool is_within(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;  // a trailing separator on the root
    if (p == path.end() || *p != *r) return false;
    ++p;
  }
  return true;
}

}  // namespace kavrel::platform
