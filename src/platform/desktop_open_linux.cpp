/*
 * Starts programs so that they outlive this process, and hands files and folders to xdg-open that
 * way. Opening and revealing only choose the argument; both end in the same double fork, which
 * reaps the middle child and then reads a pipe to learn whether the exec worked. A failed exec
 * reaches the caller as an exception, but a failure of xdg-open once it runs does not.
 */
#include "platform/desktop_open.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace kavrel::platform {

Environment current_environment() {
  Environment variables;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string text(*entry);
    // Split at the first '=', so a value may hold more of them: "A=b=c" gives "A" and "b=c".
    const auto equals = text.find('=');
    if (equals == std::string::npos) continue;
    variables.emplace_back(text.substr(0, equals), text.substr(equals + 1));
  }
  return variables;
}

void start_detached(const std::string& program, const std::vector<std::string>& arguments,
                    const std::optional<Environment>& environment) {
  std::vector<std::string> storage;
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (environment) {
    storage.reserve(environment->size());
    for (const auto& [name, value] : *environment) storage.push_back(name + "=" + value);
    // Pointers are taken only once storage has stopped growing, since a reallocation would move
    // short strings and leave them dangling.
    for (auto& entry : storage) envp.push_back(entry.data());
    envp.push_back(nullptr);
  }
  // The failure of the exec comes back through this pipe, closed by a
  // successful one.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error(std::strerror(errno));
  const pid_t middle = ::fork();
  if (middle < 0) {
    // Saved first, because close() may overwrite errno.
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    throw std::runtime_error(std::strerror(error));
  }
  if (middle == 0) {
    // The intermediate child ends at once, so that the started program is
    // nobody's child to wait for.
    ::setsid();
    const pid_t started = ::fork();
    if (started == 0) {
      ::execvpe(program.c_str(), argv.data(), environment ? envp.data() : environ);
      const int error = errno;
      [[maybe_unused]] auto written = ::write(report[1], &error, sizeof error);
      ::_exit(127);
    }
    if (started < 0) {
      const int error = errno;
      [[maybe_unused]] auto written = ::write(report[1], &error, sizeof error);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // The read returns once the last write end is closed: 0 bytes after a successful exec, a whole
  // errno value after a failure. This process's own write end must be closed by now, or the read
  // would wait forever.
  int error = 0;
  ssize_t got;
  while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got == sizeof error) throw std::runtime_error("cannot start " + program + ": " + std::strerror(error));
}

void open_in_desktop(const std::filesystem::path& file, const std::optional<Environment>& environment) {
  start_detached("xdg-open", {opener_path_argument(file.string())}, environment);
}

void reveal_in_folder(const std::filesystem::path& file, const std::optional<Environment>& environment) {
  std::filesystem::path folder = file.parent_path();
  // A bare name such as "a.txt" has no parent path; its folder is the current one.
  if (folder.empty()) folder = ".";
  start_detached("xdg-open", {opener_path_argument(folder.string())}, environment);
}

}  // namespace kavrel::platform
