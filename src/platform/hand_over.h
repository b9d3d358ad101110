#pragma once
// A small program that hands its work to another program (the command-line
// front to the service) once it knows it cannot answer by itself.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kavrel::platform {

// Runs program with arguments (arguments[0] is the name it sees as its own),
// the same environment and the same standard streams, so that the caller's
// caller sees that program's exit status.
// - Linux: this process becomes program (execv), keeping its pid and its
//   signals; the call returns only when that failed.
// - Windows, which has no exec: program runs as a child on the caller's
//   standard handles and console (an interrupt at the console reaches it,
//   while this process only waits), and its exit status is returned for the
//   caller to exit with.
// On failure: nullopt, and error says why, in the system's words.
std::optional<int> hand_over(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                             std::string& error);

// The name of a program of ours as the system spells it ("kavrel-service",
// "kavrel-service.exe").
std::filesystem::path program_file_name(const std::string& name);

}  // namespace kavrel::platform
