#include "platform/shared_library.h"

#include <windows.h>

#include "platform/wide_text.h"

namespace kavrel::platform {

// No error box when the library or one it needs is missing: absent is an answer here.
SharedLibrary::SharedLibrary(const std::string& name) {
  DWORD previous = 0;
  ::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous);
  handle_ = ::LoadLibraryW(to_wide(name).c_str());
  ::SetThreadErrorMode(previous, nullptr);
}

SharedLibrary::~SharedLibrary() {
  if (handle_) ::FreeLibrary(static_cast<HMODULE>(handle_));
}

void* SharedLibrary::symbol(const char* name) const {
  if (!handle_) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
}

}  // namespace kavrel::platform
