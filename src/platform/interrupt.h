#pragma once
// How the programs end when the user interrupts them, and questions at the
// console that an interrupt may answer instead of the user, so that every
// question ends the same way.

#include <chrono>
#include <optional>
#include <string>

namespace kavrel {

// What the console shows when the user interrupts the program.
inline constexpr const char* INTERRUPTED_BY_USER = "\nInterrupted by user";

// Until a thread of the program waits for them itself, an interrupt or
// terminate signal prints INTERRUPTED_BY_USER and ends the process with
// status 0 at once. Installed first thing in main.
void end_process_on_interrupt();

// From now on an interrupt or terminate request is held for
// wait_for_interrupt instead of ending the process. Called before the
// program starts any thread (Linux blocks the signals, and threads inherit
// that).
void hold_interrupts();

// The request that came within `timeout`, or 0: the signal's number on Linux
// (SIGINT, SIGTERM); on Windows 2 for Ctrl+C or Ctrl+Break and 15 for the
// console closing or the session ending.
int wait_for_interrupt(std::chrono::milliseconds timeout);

// Prints `prompt` (no line break) and reads one line from standard input.
// Absent when an interrupt or terminate signal came before the answer,
// whether or not the calling thread blocks those signals (the signal is then
// consumed). End of input reads as an empty answer.
std::optional<std::string> ask_console_question(const std::string& prompt);

}  // namespace kavrel
