#pragma once
// Upper and lower case over all of Unicode, for text shown to or matched against
// what the user typed (UTF-8 in and out). Linux uses Qt's tables, Windows the
// system's own (LCMapStringEx, locale-independent).

#include <string>
#include <string_view>

namespace kavrel {

std::string unicode_lower(std::string_view text);
std::string unicode_upper(std::string_view text);

}  // namespace kavrel
