#include "common/failure_details.h"

#include <dlfcn.h>

#include <atomic>
#include <optional>
#include <typeinfo>

// Frames are symbolised by the linked boost_stacktrace_backtrace library.
#define BOOST_STACKTRACE_LINK
#define BOOST_STACKTRACE_DYN_LINK
#include <spdlog/spdlog.h>
#include <boost/core/demangle.hpp>
#include <boost/stacktrace.hpp>

namespace kavrel {
namespace {

std::atomic<bool> details_enabled{false};
thread_local std::optional<boost::stacktrace::stacktrace> last_throw;

}  // namespace
}  // namespace kavrel

// Every C++ throw passes here (this definition comes before the one in the
// C++ runtime). With details on, the stack is taken before the exception
// unwinds it; then the runtime's own __cxa_throw does the throwing. The type
// parameter is declared as the runtime's own headers declare it.
extern "C" [[noreturn]] void __cxa_throw(void* object, void* type, void (*destroy)(void*)) {
  using Throw = void (*)(void*, void*, void (*)(void*));
  static const Throw runtime_throw = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
  if (kavrel::details_enabled.load(std::memory_order_relaxed)) {
    try {
      kavrel::last_throw.emplace(1, 64);  // without this frame
    } catch (...) {
      kavrel::last_throw.reset();
    }
  }
  runtime_throw(object, type, destroy);
  __builtin_unreachable();
}

namespace kavrel {

void enable_failure_details(bool enabled) { details_enabled = enabled; }

bool failure_details_enabled() { return details_enabled.load(); }

void log_failure(const std::string& line, const std::exception& failure) {
  spdlog::error(line);
  if (!details_enabled) return;
  spdlog::error("Details: {}: {}", boost::core::demangle(typeid(failure).name()), failure.what());
  if (!last_throw || last_throw->empty()) {
    spdlog::error("Stack trace: not recorded");
    return;
  }
  spdlog::error("Stack trace (where it was thrown, innermost first):");
  for (std::size_t i = 0; i < last_throw->size(); ++i) {
    const auto& frame = (*last_throw)[i];
    spdlog::error("  #{} {}", i, boost::stacktrace::to_string(frame));
  }
}

}  // namespace kavrel
