#pragma once
// The system's own words for a Windows error code, for the Windows
// implementations only (never included elsewhere).

#include <string>

namespace kavrel::platform {

// "Access is denied. (5)": the message, without its line break, and the code.
std::string system_error_text(unsigned long code);

}  // namespace kavrel::platform
