/*
 * Converts between code points and UTF-8 bytes, six bits to each continuation byte, and builds the
 * display escaping on the decoder. The decoder reports failure as length 0, so a caller that goes
 * on after a failure must advance by itself.
 */
#include "common/utf8.h"

namespace kavrel {

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // U+20AC, for example, becomes E2 82 AC: the top four bits go into the lead byte, then six and
    // six.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::size_t decode_utf8_at(std::string_view text, std::size_t i, char32_t& cp) {
  // The caller must keep i below text.size(), as this byte is read before any length check.
  const auto lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x80) {
    cp = lead;
    return 1;
  }
  std::size_t length;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    cp = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; cp then already holds partial bits, so
  // it has a meaning only when the result is not 0.
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (next & 0x3F);
  }
  // Indexed by length: C0 80 decodes to 0, below the 0x80 that two bytes must reach, and is
  // refused as overlong.
  const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < smallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}

std::string escape_control_characters(std::string_view text, bool keep_line_feeds) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto escape = [&](std::string& out, const char* prefix, char32_t value) {
    out += prefix;
    out += kDigits[(value >> 4) & 0xf];
    out += kDigits[value & 0xf];
  };
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    const std::size_t length = decode_utf8_at(text, i, cp);
    if (length == 0) {
      escape(out, "\\x", static_cast<unsigned char>(text[i]));
      // Only one byte is given up, since the next one may start a valid sequence.
      ++i;
      continue;
    }
    if (cp == '\n' && keep_line_feeds)
      out += '\n';
    else if (cp < 0x20 || cp == 0x7f)
      escape(out, "\\x", cp);
    else if (cp >= 0x80 && cp <= 0x9f)
      escape(out, "\\u00", cp);
    else
      out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

}  // namespace kavrel
