#pragma once
// Text helpers shared by the document readers. Every std::string here holds
// UTF-8; lengths are counted in Unicode code points.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.h"
#include "common/utf8.h"

namespace kavrel {

// is_valid_utf8 comes from common/text.h.

// Each byte as the code point of the same value.
std::string latin1_to_utf8(std::string_view bytes);

// UTF-8 with every ill-formed sequence (its maximal valid prefix) replaced
// by U+FFFD.
std::string utf8_with_replacement(std::string_view bytes);

// CR LF and lone CR become LF.
std::string normalize_newlines(std::string_view text);

// Unicode white space (also the four information separators U+001C..U+001F,
// which the text tools of most languages treat as white space).
bool is_unicode_space(char32_t code_point);

// The text without leading and trailing Unicode white space.
std::string_view strip(std::string_view utf8_text);

std::size_t code_point_count(std::string_view utf8_text);

// The first max_chars code points.
std::string_view truncate_code_points(std::string_view utf8_text, std::size_t max_chars);

// One whole, well-formed UTF-8 sequence as its code point.
bool decode_utf8(std::string_view sequence, char32_t& code_point);

// The five bytes Windows-1252 leaves undefined (0x81 0x8D 0x8F 0x90 0x9D)
// give this.
inline constexpr char32_t kUndefinedByte = 0xFFFFFFFF;
char32_t windows1252_code_point(unsigned char byte);
// Each byte as its Windows-1252 character; undefined bytes as the code
// point of the same value (as Latin-1 reads them).
std::string windows1252_to_utf8(std::string_view bytes);

// Keeps the first `limit` code points of a text written in pieces and counts
// all that was written, kept or not. Readers write through it so that
// nothing they build grows past their budget.
class BoundedWriter {
 public:
  explicit BoundedWriter(std::size_t limit) : limit_(limit) {}
  void append(std::string_view utf8);
  // A piece after `separator` unless it is the first one.
  void line(std::string_view utf8, std::string_view separator = "\n");
  bool full() const { return kept_ >= limit_; }
  bool started() const { return started_; }
  std::size_t limit() const { return limit_; }
  // Code points written, kept or not.
  std::size_t length() const { return length_; }
  // Counts code points that were never written (a reader that skipped
  // what it already knew to be past the budget).
  void count(std::size_t n) { length_ += n; }
  const std::string& text() const { return text_; }
  std::string take() { return std::move(text_); }

 private:
  std::size_t limit_;
  std::size_t kept_ = 0;
  std::size_t length_ = 0;
  bool started_ = false;
  std::string text_;
};

// How an 8-bit text is decoded. A file that is not UTF-8 is read as
// Windows-1252 when every byte is defined there, else as Latin-1.
enum class TextEncoding { kUtf8, kWindows1252, kLatin1 };

// What every reader writes: the compact text for the model (its own rules:
// row caps, array counts, tables after paragraphs) and the document's whole
// text in document order, each within its own budget. A reader stops once
// both are full.
struct ReaderOutput {
  ReaderOutput(std::size_t max_chars, std::size_t max_content_chars)
      : text(max_chars), content(max_content_chars) {}
  BoundedWriter text;
  BoundedWriter content;
  bool full() const { return text.full() && content.full(); }
  // The larger budget: what a reader may need to keep of one piece of text.
  std::size_t widest() const { return std::max(text.limit(), content.limit()); }
};

// The text of one element or field as it arrives in pieces: leading
// white space dropped, then at most cap bytes kept.
class Capture {
 public:
  explicit Capture(std::size_t cap_bytes) : cap_(cap_bytes) {}
  void add(std::string_view piece);
  std::string_view stripped() const { return strip(text_); }
  const std::string& raw() const { return text_; }
  bool empty() const { return text_.empty(); }
  void clear() { text_.clear(); }

 private:
  std::size_t cap_;
  std::string text_;
};

// Bytes a Capture needs to hold `chars` code points.
inline std::size_t capture_bytes(std::size_t chars) {
  return std::min<std::size_t>(chars, std::size_t{1} << 40) * 4 + 4;
}

// The shortest decimal form that reads back to the same double, always
// with a decimal point or an exponent: 3.0, 0.1, 1e-05, 1e+16, inf, nan.
std::string format_double(double value);

}  // namespace kavrel
