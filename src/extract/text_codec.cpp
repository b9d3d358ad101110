/*
 * Converts bytes of several encodings to UTF-8, measures and trims UTF-8 text, and collects output
 * within limits. utf8_sequence is the one decoder that checks well-formedness; decode_utf8,
 * utf8_with_replacement and strip build on it. Counting and truncating look at lead bytes instead
 * and do not validate. BoundedWriter limits code points while Capture limits bytes, so text cut by
 * a Capture may end inside a sequence.
 */
#include "extract/text_codec.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace kavrel {
namespace {

// Length of the well-formed UTF-8 sequence at the start of s (1-4), or the
// length of its maximal valid prefix negated (so -1..-3) when ill-formed.
int utf8_sequence(std::string_view s, std::size_t pos, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  int need = 0;
  // Bounds for the second byte alone. The narrower ranges below shut out overlong forms (after E0
  // and F0), surrogates (after ED) and values above U+10FFFF (after F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Bytes 80 to C1 and F5 to FF cannot begin a sequence, so one byte is consumed as ill-formed.
    return -1;
  }
  for (int i = 1; i <= need; ++i) {
    // The i bytes before this one were accepted, hence -i: E2 82 at the end of the input gives -2.
    // By then cp holds a partial value, so callers must test the sign first.
    if (pos + i >= s.size()) return -i;
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if (b < lo || b > hi) return -i;
    lo = 0x80;
    hi = 0xBF;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  return need + 1;
}

constexpr char32_t kWindows1252High[32] = {
    0x20AC,         kUndefinedByte, 0x201A, 0x0192, 0x201E, 0x2026,         0x2020, 0x2021,
    0x02C6,         0x2030,         0x0160, 0x2039, 0x0152, kUndefinedByte, 0x017D, kUndefinedByte,
    kUndefinedByte, 0x2018,         0x2019, 0x201C, 0x201D, 0x2022,         0x2013, 0x2014,
    0x02DC,         0x2122,         0x0161, 0x203A, 0x0153, kUndefinedByte, 0x017E, 0x0178};

}  // namespace

bool decode_utf8(std::string_view sequence, char32_t& cp) {
  if (sequence.empty()) return false;
  const int n = utf8_sequence(sequence, 0, cp);
  // Trailing bytes after a good sequence make this false too, and cp may have been written even
  // then.
  return n > 0 && static_cast<std::size_t>(n) == sequence.size();
}

char32_t windows1252_code_point(unsigned char byte) {
  // Outside 0x80 to 0x9F, Windows-1252 and Latin-1 agree, so the byte is its own code point.
  if (byte >= 0x80 && byte < 0xA0) return kWindows1252High[byte - 0x80];
  return byte;
}

std::string windows1252_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    const char32_t cp = windows1252_code_point(b);
    append_utf8(out, cp == kUndefinedByte ? b : cp);
  }
  return out;
}

void BoundedWriter::append(std::string_view s) {
  const std::size_t n = code_point_count(s);
  // Counted before the early return, so length() goes on growing after the text is full. With
  // limit 5 and 3 kept, appending "abcd" keeps "ab" and brings the length to 7.
  length_ += n;
  if (kept_ >= limit_ || s.empty()) return;
  if (kept_ + n <= limit_) {
    text_.append(s);
    kept_ += n;
    return;
  }
  text_.append(truncate_code_points(s, limit_ - kept_));
  kept_ = limit_;
}

void BoundedWriter::line(std::string_view s, std::string_view separator) {
  if (started_) append(separator);
  // Set even for an empty piece, so an empty first line is still separated from the next. append
  // alone does not set it.
  started_ = true;
  append(s);
}

void Capture::add(std::string_view piece) {
  if (text_.empty()) {
    // Only ASCII white space is dropped here; strip() handles the rest.
    const std::size_t first = piece.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string_view::npos) return;
    piece.remove_prefix(first);
  }
  if (text_.size() >= cap_) return;
  // The cut is in bytes. capture_bytes allows four for each code point, the longest UTF-8 form.
  text_.append(piece.substr(0, cap_ - text_.size()));
}


std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  for (const char c : bytes) append_utf8(out, static_cast<unsigned char>(c));
  return out;
}

std::string utf8_with_replacement(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  char32_t cp;
  for (std::size_t pos = 0; pos < bytes.size();) {
    const int n = utf8_sequence(bytes, pos, cp);
    if (n > 0) {
      out.append(bytes.substr(pos, n));
      pos += n;
    } else {
      out.append("\xEF\xBF\xBD");
      // n is never 0, so the loop advances on each pass. E2 82 41 becomes one U+FFFD followed by
      // "A".
      pos += -n;
    }
  }
  return out;
}

std::string normalize_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      // Looks ahead within this text alone; a CR LF split between two calls would give two line
      // feeds.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool is_unicode_space(char32_t c) {
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view strip(std::string_view s) {
  // Decoding from the back is awkward; find the first and last non-space
  // code points walking forward once.
  std::size_t begin = s.size(), end = 0;
  char32_t cp;
  for (std::size_t pos = 0; pos < s.size();) {
    int n = utf8_sequence(s, pos, cp);
    if (n < 0) {
      n = -n;
      // U+FFFD is not white space, so ill-formed bytes at either end are kept.
      cp = 0xFFFD;
    }
    if (!is_unicode_space(cp)) {
      if (begin == s.size()) begin = pos;
      end = pos + n;
    }
    pos += n;
  }
  if (begin >= end) return {};
  return s.substr(begin, end - begin);
}

std::size_t code_point_count(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string_view truncate_code_points(std::string_view s, std::size_t max_chars) {
  std::size_t seen = 0;
  for (std::size_t pos = 0; pos < s.size(); ++pos) {
    if ((static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80) {
      // Cuts where the next code point begins, so no sequence is split: "aéb" with a maximum of 2
      // returns the three bytes of "aé".
      if (seen == max_chars) return s.substr(0, pos);
      ++seen;
    }
  }
  return s;
}

std::string format_double(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back to the same value. The
  // rest only lays them out: 1234.5 arrives as 1.2345e+03, giving digits 12345, exponent 3 and
  // point 4.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  std::string sign;
  if (!sci.empty() && sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (const char c : sci.substr(0, e_pos))
    if (c != '.') digits.push_back(c);
  const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const int point = exponent + 1;  // digits are 0.d1d2... x 10^point
  std::string out = sign;
  // 1e16 has point 17 and stays in exponent form; 0.0001 has point -3 and is written out in full,
  // while 0.00001 has point -4 and becomes 1e-05.
  if (point > 16 || point < -3) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exponent < 0 ? "e-" : "e+";
    const int mag = std::abs(exponent);
    if (mag < 10) out += "0";
    out += std::to_string(mag);
  } else if (point <= 0) {
    out += "0." + std::string(-point, '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // Zeros fill up to the decimal point: 1500 has digits 15 and point 4, giving 1500.0.
    out += digits + std::string(point - digits.size(), '0') + ".0";
  } else {
    out += digits.substr(0, point) + "." + digits.substr(point);
  }
  return out;
}

}  // namespace kavrel
