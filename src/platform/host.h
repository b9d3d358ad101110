#pragma once
// What the program runs on, where behaviour must differ with it.

namespace kavrel::platform {

// True for a Windows build running under Wine (whose ntdll exports
// wine_get_version); false on Windows itself and on Linux.
bool running_under_wine();

}  // namespace kavrel::platform
