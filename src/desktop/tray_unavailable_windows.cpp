/*
 * Refuses the tray on Windows, with one reason text for queries and start attempts.
 */
#include "desktop/tray.h"

namespace kavrel {

std::string tray_unavailable_reason() { return "there is no tray on Windows yet"; }

void prepare_tray_environment() {}

// The orchestrator is left untouched, never started here.
void run_tray_app_with_orchestrator(FileIndexerOrchestrator&) { throw TrayUnavailableError(tray_unavailable_reason()); }

}  // namespace kavrel
