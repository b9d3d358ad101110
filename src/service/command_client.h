#pragma once
// The command line's side of the maintenance commands (--cleanup, --reindex,
// --reindex-force, --reindex-file, --stats): each is first sent to a running
// service over the command channel; when none answers it is carried out in
// the foreground by a direct runner, with console texts on standard output.
// Nothing here needs the service's own libraries, so that kavrelcli can read
// the index without loading them.

#include <filesystem>
#include <optional>
#include <string>

#include "service/service_cli.h"

namespace kavrel {

// Path of the channel's token file in the data directory.
std::filesystem::path command_token_path();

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

// Carries a maintenance command out in this process; returns the exit status.
using DirectMaintenance = int (*)(const ServiceOptions& options);

// The whole maintenance run: the command goes to the running service on the
// configured port; without an answer it is run by `direct`, unless a service
// runs that could not be reached and the command would change the index.
int run_maintenance_command(const ServiceOptions& options, DirectMaintenance direct);

}  // namespace kavrel
