/*
 * Answers the Wine question with a constant false on Linux.
 */
#include "platform/host.h"

namespace kavrel::platform {

bool running_under_wine() { return false; }

}  // namespace kavrel::platform
