#pragma once
// `--stats` read from the index itself, for when no service answers on the
// command channel: the banner and the index's figures on standard output.

namespace kavrel {

// Prints the figures under the maintenance lock; returns the exit status
// (1 when another maintenance command runs or the index cannot be read).
int show_stats_directly();

}  // namespace kavrel
