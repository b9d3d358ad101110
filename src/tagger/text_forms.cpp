/*
 * Cuts UTF-8 text at character boundaries, takes names from paths, and renders JSON values as
 * text, type names or an ASCII-only literal. sequence_length is the base of the character work:
 * char_offsets, first_chars and encode_content all step through a string by its result, so they
 * agree on where a character starts even in malformed input. The functions share no state and can
 * be called in any order.
 */
#include "tagger/text_forms.h"

#include <cmath>
#include <cstdint>
#include <filesystem>

#include "platform/text_paths.h"

namespace kavrel::tagging {

// Needs i < s.size(), since s[i] is read unchecked. The result is 1 to 4 and never reaches past
// the end, so a loop that adds it to i always advances and stops exactly at s.size().
std::size_t sequence_length(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // 0x80 to 0xC1 and everything above 0xF4 cannot lead a sequence and fall through to the final 1.
  std::size_t len = b < 0x80                   ? 1
                    : (b >= 0xC2 && b <= 0xDF) ? 2
                    : (b >= 0xE0 && b <= 0xEF) ? 3
                    : (b >= 0xF0 && b <= 0xF4) ? 4
                                               : 1;
  // A sequence cut off by the end: for the two bytes E2 82, len is 3 but only 2 remain, so each
  // byte counts alone.
  if (i + len > s.size()) return 1;
  for (std::size_t k = 1; k < len; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  return len;
}

std::vector<std::size_t> char_offsets(std::string_view s) {
  std::vector<std::size_t> offsets;
  offsets.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); i += sequence_length(s, i)) offsets.push_back(i);
  return offsets;
}

// n counts characters, not bytes: n = 2 on "aéb" returns the three bytes of "aé". A text with
// fewer than n characters comes back whole.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) i += sequence_length(s, i);
  return std::string(s.substr(0, i));
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Windows takes either slash, its own backslash included; Linux only '/'.
std::string file_name_of(const std::string& path) {
  // The closing '\0' is needed because find_last_of takes the array as a C string. Where the
  // preferred separator is '/', the set just holds it twice.
  static constexpr char kSeparators[] = {'/', static_cast<char>(std::filesystem::path::preferred_separator), '\0'};
  // Trailing separators go first, so "a/b/" gives "b" and not an empty name. A lone "/" is left as
  // it is and ends up as an empty name.
  std::string_view p = path;
  while (p.size() > 1 && p.find_last_of(kSeparators) == p.size() - 1) p.remove_suffix(1);
  const auto slash = p.find_last_of(kSeparators);
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Drops only the last extension: "x/b.tar.gz" gives "b.tar".
std::string stem_of(const std::string& path) {
  return platform::path_to_utf8(platform::path_from_utf8(file_name_of(path)).stem());
}

// The replace handler matters: with the default strict one, dump throws on a string that is not
// valid UTF-8.
std::string dump_for_log(const Record& value) {
  return value.dump(-1, ' ', false, Record::error_handler_t::replace);
}

std::string text_form(const Record& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  // NaN and the infinities are handled here because dump would write them as null.
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  }
  return dump_for_log(v);
}

std::string kind_of(const Record& v) {
  switch (v.type()) {
    case Record::value_t::array:
      return "list";
    case Record::value_t::string:
      return "str";
    case Record::value_t::boolean:
      return "bool";
    case Record::value_t::null:
      return "NoneType";
    case Record::value_t::number_float:
      return "float";
    case Record::value_t::number_integer:
    case Record::value_t::number_unsigned:
      return "int";
    case Record::value_t::object:
      return "dict";
    default:
      return "other";
  }
}

namespace {

void append_u_escape(std::string& out, unsigned unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

}  // namespace

std::string encode_content(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = sequence_length(text, i);
    const auto b = static_cast<unsigned char>(text[i]);
    if (len == 1 && b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          // JSON requires escapes only below 0x20; 0x7F is escaped too because it is not
          // printable.
          if (b < 0x20 || b == 0x7F)
            append_u_escape(out, b);
          else
            out += static_cast<char>(b);
      }
    } else if (len == 1) {
      append_u_escape(out, 0xFFFD);  // a byte that is not UTF-8
    } else {
      std::uint32_t cp = b & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
      if (cp >= 0x10000) {
        cp -= 0x10000;
        append_u_escape(out, 0xD800 + (cp >> 10));
        append_u_escape(out, 0xDC00 + (cp & 0x3FF));
      } else {
        append_u_escape(out, cp);
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

int config_int(const Config& config, const char* key, int fallback) {
  const auto it = config.find(key);
  // A missing key and a value of another type, such as "3" or 3.0, both give the fallback.
  if (it == config.end() || !it->is_number_integer()) return fallback;
  return it->get<int>();
}

}  // namespace kavrel::tagging
