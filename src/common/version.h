#pragma once

namespace kavrel {

// The one version text both programs show ("Kavrel 0.1.12", "Kavrel v0.1.12", window title).
inline constexpr const char* VERSION = "0.1.12";

}  // namespace kavrel
