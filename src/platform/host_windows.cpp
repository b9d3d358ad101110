/*
 * Detects Wine by looking up its extra export in the loaded ntdll.
 */
#include "platform/host.h"

#include <windows.h>

namespace kavrel::platform {

bool running_under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace kavrel::platform
