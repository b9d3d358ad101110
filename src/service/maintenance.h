#pragma once
// The maintenance commands carried out by the service program itself, in the
// foreground, when no running service answers them (command_client.h).

#include "service/command_client.h"

namespace kavrel {

// Carries the command out in this process; returns the exit status.
int run_maintenance_command_direct(const ServiceOptions& options);

}  // namespace kavrel
