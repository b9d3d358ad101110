#pragma once
// A lock per user and name that other processes of the same user see, released
// by the system when its holder dies (also by a crash or a kill).
//   Linux:   an advisory lock (flock) on <folder>/<name>.lock, a file that holds
//            the holder's process id in decimal, with no newline; released when
//            the object is destroyed.
//   Windows: a named mutex called <name>, in the namespace of the user's logon
//            session, not initially owned, default security; held until the
//            process ends.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace kavrel::platform {

class InstanceMutex {
 public:
  // `lock_folder` is asked for the lock file's folder at the first attempt (never
  // on Windows); its exceptions pass through.
  InstanceMutex(std::string name, std::function<std::filesystem::path()> lock_folder);
  ~InstanceMutex();
  InstanceMutex(const InstanceMutex&) = delete;
  InstanceMutex& operator=(const InstanceMutex&) = delete;

  // True when this object holds the lock now (taken by this call or an earlier
  // one), false when another holder has it. Throws std::runtime_error when the
  // lock cannot be tried at all.
  bool try_take();

 private:
  std::string name_;
  std::function<std::filesystem::path()> lock_folder_;
  std::intptr_t held_ = -1;  // descriptor or handle while held
};

}  // namespace kavrel::platform
