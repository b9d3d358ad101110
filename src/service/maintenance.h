#pragma once
// The maintenance command line of the service program: --cleanup, --reindex,
// --reindex-force, --reindex-file and --stats are first sent to a running
// service over the command channel; when none answers they are carried out
// here, in the foreground, with console texts on standard output.

#include <optional>
#include <string>

#include "service/service_cli.h"

namespace kavrel {

// The command word for the first maintenance option set (cleanup, reindex,
// reindex-force, reindex-file with the file's absolute path, stats), or
// nullopt when none is.
std::optional<std::string> maintenance_command(const ServiceOptions& options);

// Sends the command to a running service and prints its reply. True when a
// service received it and answered (whatever the answer).
bool send_command_to_daemon(const ServiceOptions& options, int port = DEFAULT_COMMAND_PORT, int retries = 3,
                            double delay = 0.5);

// Whether the command only reads the index (--stats and no command that changes
// it): such a command may run beside a service it cannot reach, as the index
// takes readers beside its writer.
bool maintenance_only_reads(const ServiceOptions& options);

// Whether a service holds its single-instance lock right now.
bool indexer_service_running();

// Carries the command out in this process; returns the exit status.
int run_maintenance_command_direct(const ServiceOptions& options);

}  // namespace kavrel
