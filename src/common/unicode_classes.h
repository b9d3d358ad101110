#pragma once
// Unicode character classes for splitting typed text into words, as Qt's
// QChar classifies them, without a Unicode library: the command line's
// search must not load one. The tables come from scripts/unicode_classes.py.

namespace kavrel {

// Letters, numbers and marks (general categories L*, N*, M*).
bool is_letter_number_or_mark(char32_t c);

// White space: the separators (Zs, Zl, Zp) and the controls tab to carriage
// return and next line (U+0085), as QChar::isSpace.
bool is_separator_space(char32_t c);

}  // namespace kavrel
