#pragma once
// Whether another process still runs, told by its id (as a program records its
// own id in a shared file for the others to read).

namespace kavrel::platform {

// True while a process with this id exists, whoever owns it.
bool process_is_running(long long pid);

}  // namespace kavrel::platform
