#include "desktop/tray.h"

namespace kavrel {

void prepare_tray_environment() {}

void run_tray_app_with_orchestrator(FileIndexerOrchestrator&) {
  throw TrayUnavailableError("there is no tray on Windows yet");
}

}  // namespace kavrel
