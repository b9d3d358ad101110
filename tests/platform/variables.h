/*
 * Each set() records the current value before changing the variable, and the destructor restores
 * the records newest first, so a name set twice ends with the value it had before the first call.
 */
#pragma once
// Sets environment variables for one test and puts the old values back.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/text_paths.h"

namespace kavrel::test {

class Variables {
 public:
  Variables() = default;
  Variables(const Variables&) = delete;
  Variables& operator=(const Variables&) = delete;
  ~Variables() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) platform::set_environment_value(it->first, it->second);
  }
  void set(const char* name, std::optional<std::string> value) {
    saved_.emplace_back(name, platform::environment_value(name));
    platform::set_environment_value(name, value);
  }

 private:
  // The names are kept as bare pointers, so the text passed to set() must outlive this object, as
  // string literals do.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

}  // namespace kavrel::test
