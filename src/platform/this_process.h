#pragma once
// The running process: its id, its standard streams, and what it allows
// other processes of the same user to see of it.

namespace kavrel::platform {

long long current_process_id();

enum class StandardStream { input, output, error };
// True when the stream is an interactive console (a terminal on Linux).
bool is_terminal(StandardStream stream);

// Keeps other processes of the same user from reading this one's memory
// (and so the channel token, the documents' text): Linux turns off core
// dumps and ptrace attachment; on Windows a process's memory is already closed
// to a lower integrity level, and nothing more is done.
void keep_memory_private();

// A reader that closes its end of our output early makes later writes fail
// instead of ending the process (Linux ignores SIGPIPE; Windows does so anyway).
void survive_closed_output();

}  // namespace kavrel::platform
