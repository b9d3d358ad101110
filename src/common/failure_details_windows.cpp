#include "common/failure_details.h"

#include <cxxabi.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include <spdlog/spdlog.h>

// A statically linked Windows program cannot put itself in front of the C++ runtime's
// throw, so no stack is recorded where an exception starts: the details give its type
// and message, and say that the stack is missing.
namespace kavrel {
namespace {

std::atomic<bool> details_enabled{false};

std::string type_name(const std::exception& failure) {
  const char* mangled = typeid(failure).name();
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> readable(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                       &std::free);
  return status == 0 && readable ? std::string(readable.get()) : std::string(mangled);
}

}  // namespace

void enable_failure_details(bool enabled) { details_enabled = enabled; }

bool failure_details_enabled() { return details_enabled.load(); }

void log_failure(const std::string& line, const std::exception& failure) {
  spdlog::error(line);
  if (!details_enabled) return;
  spdlog::error("Details: {}: {}", type_name(failure), failure.what());
  spdlog::error("Stack trace: not recorded on this system");
}

}  // namespace kavrel
