#pragma once
// A Windows command line from separate arguments. Windows hands a program one
// string, which its C runtime (or CommandLineToArgvW) splits again by rules of
// its own: whitespace separates, a quote groups, and backslashes are literal
// except before a quote, where they escape in pairs. Quoting by those rules is
// the only way an argument with a tab, a quote or a trailing backslash arrives
// as it was sent. Plain text: built and tested on every system.

#include <string>
#include <string_view>
#include <vector>

namespace kavrel::platform {

// One argument as it must appear on the command line (UTF-8 in, UTF-8 out):
// unchanged when it has no whitespace or quote and is not empty, else quoted.
std::string quote_windows_argument(std::string_view argument);

// The arguments, each quoted as above, joined by single spaces.
std::string windows_command_line(const std::vector<std::string>& arguments);

}  // namespace kavrel::platform
