// The query splitter's own Unicode tables agree with Qt's classification,
// which the search window used before, for every code point.

#include <QChar>

#include <gtest/gtest.h>

#include "common/unicode_classes.h"

namespace {

bool qt_letter_number_or_mark(char32_t c) {
  if (QChar::isLetterOrNumber(c)) return true;
  const auto category = QChar::category(c);
  return category == QChar::Mark_NonSpacing || category == QChar::Mark_SpacingCombining ||
         category == QChar::Mark_Enclosing;
}

TEST(UnicodeClasses, AgreeWithQtOnEveryCodePoint) {
  int disagreements = 0;
  for (char32_t c = 0; c <= 0x10FFFF && disagreements < 10; ++c) {
    if (kavrel::is_letter_number_or_mark(c) != qt_letter_number_or_mark(c)) {
      ADD_FAILURE() << std::hex << "U+" << static_cast<unsigned>(c) << " word: ours "
                    << kavrel::is_letter_number_or_mark(c) << " (scripts/unicode_classes.py)";
      ++disagreements;
    }
    if (kavrel::is_separator_space(c) != QChar::isSpace(c)) {
      ADD_FAILURE() << std::hex << "U+" << static_cast<unsigned>(c) << " space: ours " << kavrel::is_separator_space(c);
      ++disagreements;
    }
  }
}

}  // namespace
