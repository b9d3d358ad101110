#pragma once
// The extraction worker's side (`kavrel-extract --worker`): it confines
// itself, then reads one request at a time from its channel with the
// document's handle, runs the readers on it and answers with the texts
// or the vision model's rasters. The readers and decoders live on this side
// of the channel only.

#include <optional>

#include "extract/extraction_worker.h"

namespace kavrel {

// The worker's loop on its channel (platform::child_read/child_write);
// returns the process exit status when the service closes the channel.
int run_extraction_worker(const WorkerLimits& limits);

// The argument list a worker is started with: "--worker", the limits and
// the log level. nullopt when argv is not a worker's.
std::optional<WorkerLimits> parse_worker_arguments(int argc, char** argv);

}  // namespace kavrel
