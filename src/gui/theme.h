#pragma once
// The search window's look: named colour tokens and the one application-wide
// style sheet built from them. Panels and dialogs take their local styles from
// the same tokens.

#include <QString>

namespace kavrel::theme {

inline constexpr char BG_APP[] = "#080920";
inline constexpr char BG_BASE[] = "#0d0e35";
inline constexpr char BG_ELEVATED[] = "#12144a";
inline constexpr char BG_OVERLAY[] = "#1a1c5e";
inline constexpr char BG_INPUT[] = "#0a0b2d";
inline constexpr char ACCENT_PRIMARY[] = "#5865f2";
inline constexpr char ACCENT_HOVER[] = "#4752c4";
inline constexpr char ACCENT_SUCCESS[] = "#22c55e";
inline constexpr char ACCENT_WARNING[] = "#f59e0b";
inline constexpr char ACCENT_DANGER[] = "#ef4444";
inline constexpr char ACCENT_DANGER_H[] = "#dc2626";
inline constexpr char ACCENT_MUTED[] = "#2d2f7e";
inline constexpr char ACCENT_MUTED_H[] = "#3d40a0";
inline constexpr char TEXT_PRIMARY[] = "#f0f0ff";
inline constexpr char TEXT_SECONDARY[] = "#8b8fcf";
inline constexpr char TEXT_MUTED[] = "#c8c9e8";
inline constexpr char TEXT_ACCENT[] = "#93c5fd";
inline constexpr char BORDER_SUBTLE[] = "#12144a";
inline constexpr char BORDER_CARD[] = "#252770";

// File name of the checked box's mark, kept in the system temporary directory.
inline constexpr char CHECKBOX_CHECK_FILE_NAME[] = "kavrel_checkbox_check.png";

// The application style sheet. Each call makes sure the check-mark picture
// exists in the temporary directory (created exclusively, never through a
// link already standing under its name; an existing file is used as it is).
// Never fails: without the file a checked box shows its square without mark.
QString get_stylesheet();

// Absolute path of the check-mark picture, '/' as separator on every platform.
QString checkbox_check_path();

// Writes the picture unless a file of that name exists; true when the file is
// there afterwards.
bool ensure_checkbox_check_file();

}  // namespace kavrel::theme
