#pragma once
// Files and folders that hold the user's personal details are kept from other
// accounts on the machine.

#include <filesystem>
#include <string_view>

namespace kavrel::platform {

// Linux: mode 0700, any failure ignored. Windows: nothing, since a folder in the
// user's profile already inherits an ACL that admits only the user, the system
// and administrators.
void restrict_dir_to_owner(const std::filesystem::path& dir) noexcept;

// Creates or replaces `path` (its folder created when missing) with `content`,
// readable and writable by the current user alone: mode 0600 on Linux, a
// protected ACL with the current user as its only entry on Windows. A symbolic
// link at `path` is refused. Throws std::system_error.
void write_owner_only_file(const std::filesystem::path& path, std::string_view content);

// True when `path` exists and no other account may read or write it (the
// operating system's own account, which reads everything anyway, aside).
bool is_owner_only(const std::filesystem::path& path);

}  // namespace kavrel::platform
