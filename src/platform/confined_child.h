#pragma once
// A child process held to limits, with one two-way channel to it as its
// standard input, and files given to it one handle at a time.
//
// Linux: the child is spawned (posix_spawn) by one thread that lives as long
// as the process, so that the parent-death signal the child asks for at its
// start (child_start) is tied to the process, not to a short-lived thread;
// it gets a short environment, its channel (one end of a Unix socket pair) as
// standard input, standard error also as standard output, and no other
// descriptor. Its address space and processor time are capped with prlimit
// as soon as it exists, before the parent writes anything to it; the child
// confines itself further before it reads any request (seccomp, Landlock:
// extract/confinement.h). A document's descriptor travels with the channel's
// bytes (SCM_RIGHTS).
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
  std::filesystem::path program;               // Windows: with .exe added when it has no suffix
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
  // Reads exactly size bytes into out, waiting until deadline (none:
  // forever). When the deadline passes first, out holds the bytes that did
  // arrive. Handles the child tries to pass back are closed unread.
  ChannelStatus read(std::size_t size, std::string& out,
                     std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  // Lets the child use handle (the caller keeps its own) and returns the
  // number to tell the child, which takes it with child_take(number).
  // Windows: a duplicate made in the child, its value the number. Linux: the
  // descriptor goes with the first byte of the next write, so it must stay
  // open until then; the number is 0 (the child takes the descriptor that
  // came with the channel's bytes). Throws std::runtime_error.
  std::uint64_t give(NativeHandle handle);

  // From now on the child may use more processor time than it has used so
  // far, and no more (Linux: the soft RLIMIT_CPU, whose signal ends it;
  // Windows: the job's per-process user time).
  void allow_processor_time(std::chrono::seconds more);

  // The exit status once the child has ended (waits for it); exit_info
  // tells how it ended. kill() ends it at once; the destructor first closes
  // the channel and gives it a moment to end by itself.
  std::uint32_t wait();
  void kill();
  std::uint32_t process_id() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// How a child ended, from wait()'s status.
struct ChildExit {
  enum class Kind { kExited, kOutOfProcessorTime, kKilled, kCrashed };
  Kind kind = Kind::kExited;
  std::uint32_t code = 0;  // the exit code, when it exited
  std::string crash;       // what ended it, when it crashed ("Segmentation fault")
};
ChildExit exit_info(std::uint32_t status);

// In the child: its channel (its standard input), and a handle given to it.
NativeHandle child_channel();

// Called first in the child: ties its life to its parent's (Linux: the
// parent-death signal; Windows: the job ends with the parent already) and
// closes any descriptor it holds besides its channel and standard streams.
// False when the parent is already gone.
bool child_start();
// The child's side of the channel: all of data written; exactly size bytes
// read (kClosed when the parent's end closed first).
bool child_write(std::string_view data);
ChannelStatus child_read(std::size_t size, std::string& out);
// The handle the parent gave with give(), by the number it returned; -1 when
// none came. The caller owns it (close_handle).
NativeHandle child_take(std::uint64_t number);
void close_handle(NativeHandle handle);

}  // namespace kavrel::platform
