#include "search/engine.h"

namespace kavrel {

// Deleting, opening and revealing results come with the Windows window; until
// then nothing is deleted from here, and there is no trash to report on.
bool SearchEngine::trash_available() { return false; }

}  // namespace kavrel
