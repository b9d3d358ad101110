/*
 * Changes case by way of QString's UTF-16 form, so the result can differ from the input in byte
 * length.
 */
#include "common/text_case.h"

#include <QString>

namespace kavrel {

std::string unicode_lower(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toLower().toStdString();
}

std::string unicode_upper(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toUpper().toStdString();
}

}  // namespace kavrel
