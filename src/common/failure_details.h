#pragma once
// Details of a failure caught at a boundary (a task, a tagging call, the
// program's top level), given when the user asked for them with --verbose:
// the exception's type and the stack at the point where it was thrown.
//
// While details are on, every throw in the process records its stack for
// its thread (Boost.Stacktrace with the libbacktrace backend); the boundary
// that logs the failure then prints the stack of the exception it caught.

#include <exception>
#include <string>

namespace kavrel {

void enable_failure_details(bool enabled);
bool failure_details_enabled();

// Logs `line` as an error; with details on, also the type of `failure` and,
// one line per frame, the stack where it was thrown on this thread.
void log_failure(const std::string& line, const std::exception& failure);

}  // namespace kavrel
