// with_environment NAME=VALUE... -- PROGRAM [ARGUMENT...]
// Runs PROGRAM with those variables set, on the same standard streams, and
// exits with its status. Under Wine a Windows program's profile variables
// (APPDATA, TEMP, ...) come from the Wine prefix, not from the Unix
// environment, so a test that gives a program a home of its own starts it
// through this.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/hand_over.h"
#include "platform/text_paths.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments = kavrel::platform::program_arguments(argc, argv);
  std::size_t i = 1;
  for (; i < arguments.size() && arguments[i] != "--"; ++i) {
    const std::size_t equals = arguments[i].find('=');
    if (equals == std::string::npos || equals == 0) {
      std::fprintf(stderr, "with_environment: not NAME=VALUE: %s\n", arguments[i].c_str());
      return 125;
    }
    kavrel::platform::set_environment_value(arguments[i].substr(0, equals).c_str(), arguments[i].substr(equals + 1));
  }
  if (i + 1 >= arguments.size()) {
    std::fprintf(stderr, "usage: with_environment NAME=VALUE... -- PROGRAM [ARGUMENT...]\n");
    return 125;
  }
  const std::vector<std::string> command(arguments.begin() + static_cast<std::ptrdiff_t>(i) + 1, arguments.end());
  std::string error;
  if (const auto status = kavrel::platform::hand_over(kavrel::platform::path_from_utf8(command[0]), command, error))
    return *status;
  std::fprintf(stderr, "with_environment: cannot start %s: %s\n", command[0].c_str(), error.c_str());
  return 127;
}
