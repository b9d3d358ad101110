#pragma once
// The readers log every failure; a fuzzer would drown in those lines.
#include <spdlog/spdlog.h>

namespace kavrel::fuzz {

inline void silence_logging() {
  static const bool done = [] {
    spdlog::set_level(spdlog::level::off);
    return true;
  }();
  (void)done;
}

}  // namespace kavrel::fuzz
