#pragma once
// A child process held to limits that its parent sets from outside, with one
// two-way channel to it as its standard input, and files given to it one
// handle at a time.
//
// Windows: the child runs in a job object (a memory ceiling per process,
// processor time, no second process, no access to the desktop's UI, killed
// when the job's last handle closes, that is with the parent), under a
// restricted token of low integrity (no privileges, Administrators for
// denial only, and every access must also be granted to Everyone, Users or
// RESTRICTED, which a user's own files do not grant), and inherits no handle
// but its channel and its log stream. The channel is a duplex named pipe that
// only this child's end ever connects to. A document is handed over by
// duplicating its handle into the child and telling the child the value.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop_open.h"

namespace kavrel::platform {

// A descriptor on Linux, a HANDLE's value on Windows.
using NativeHandle = std::intptr_t;

struct ChildLimits {
  std::uint64_t memory_mb = 2048;                 // committed memory of the process
  std::chrono::seconds processor_time{120};       // user time, for the child's whole life
};

struct ChildSpec {
  std::filesystem::path program;
  std::vector<std::string> arguments;          // after the program's own name
  std::optional<Environment> environment;      // this process's when absent
  ChildLimits limits;
};

enum class ChannelStatus { kOk, kClosed, kTimedOut };

class ConfinedChild {
 public:
  // Throws std::runtime_error with the system's reason when the child cannot
  // be started or confined (a child that would run unconfined is not started).
  explicit ConfinedChild(const ChildSpec& spec);
  ~ConfinedChild();  // kills the child if it still runs
  ConfinedChild(const ConfinedChild&) = delete;
  ConfinedChild& operator=(const ConfinedChild&) = delete;

  // Writes all of data; false when the child's end is gone.
  bool write(std::string_view data);
  // Reads exactly size bytes into out, waiting until deadline (none: forever).
  ChannelStatus read(std::size_t size, std::string& out,
                     std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  // A copy of handle that the child may use, as the number the child knows
  // it by; the caller keeps its own. Throws std::runtime_error.
  std::uint64_t give(NativeHandle handle);

  // The exit status once the child has ended (waits for it), and kills it.
  std::uint32_t wait();
  void kill();
  std::uint32_t process_id() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// In the child: its channel (its standard input), and a handle given to it.
NativeHandle child_channel();

}  // namespace kavrel::platform
