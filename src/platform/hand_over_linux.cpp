/*
 * Replaces the current process with another program through execv, and builds the plain file name
 * of a program.
 */
#include "platform/hand_over.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kavrel::platform {

std::optional<int> hand_over(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                             std::string& error) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  // execv finds the end of the list by this null; the other pointers borrow from arguments.
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  error = std::strerror(errno);
  return std::nullopt;
}

std::filesystem::path program_file_name(const std::string& name) { return name; }

}  // namespace kavrel::platform
