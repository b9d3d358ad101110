#pragma once
// A library opened while the program runs, for optional system components
// (a GPU driver's loader) that a machine may lack, so the program never
// fails to start over one.

#include <string>

namespace kavrel::platform {

class SharedLibrary {
 public:
  // `name` is what the system's loader looks for: a file name (searched for as
  // the system does) or a path, UTF-8. A missing or broken library leaves it closed.
  explicit SharedLibrary(const std::string& name);
  ~SharedLibrary();
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  explicit operator bool() const { return handle_ != nullptr; }
  // The exported symbol, null when absent or when the library is closed.
  void* symbol(const char* name) const;

 private:
  void* handle_ = nullptr;
};

}  // namespace kavrel::platform
