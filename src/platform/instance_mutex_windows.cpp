#include "platform/instance_mutex.h"

#include <windows.h>

#include <stdexcept>

#include "platform/wide_text.h"

namespace kavrel::platform {

InstanceMutex::InstanceMutex(std::string name, std::function<std::filesystem::path()> lock_folder)
    : name_(std::move(name)), lock_folder_(std::move(lock_folder)) {}

// The handle is never closed: the name stays taken until the process ends, even
// after this object is gone.
bool InstanceMutex::try_take() {
  if (held_ >= 0) return true;
  const HANDLE mutex = ::CreateMutexW(nullptr, FALSE, to_wide(name_).c_str());
  const DWORD error = ::GetLastError();
  if (!mutex) throw std::runtime_error("Cannot create the mutex " + name_ + ": error " + std::to_string(error));
  if (error == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(mutex);
    return false;
  }
  held_ = reinterpret_cast<std::intptr_t>(mutex);
  return true;
}

InstanceMutex::~InstanceMutex() = default;

}  // namespace kavrel::platform
