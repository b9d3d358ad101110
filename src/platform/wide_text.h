#pragma once
// UTF-8 <-> UTF-16 for the Windows implementations only (never included elsewhere).

#include <string>
#include <string_view>

namespace kavrel::platform {

std::wstring to_wide(std::string_view text);
std::string to_utf8(std::wstring_view wide);

}  // namespace kavrel::platform
