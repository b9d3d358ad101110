/*
 * Wraps dlopen; RTLD_NOW resolves undefined functions during opening, so a library that lacks one
 * stays closed instead of failing mid-call.
 */
#include "platform/shared_library.h"

#include <dlfcn.h>

namespace kavrel::platform {

SharedLibrary::SharedLibrary(const std::string& name) : handle_(::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) {}

SharedLibrary::~SharedLibrary() {
  if (handle_) ::dlclose(handle_);
}

void* SharedLibrary::symbol(const char* name) const { return handle_ ? ::dlsym(handle_, name) : nullptr; }

}  // namespace kavrel::platform
