/*
 * Turns a model's almost-JSON text into a JSON value. repair_json() tries the strict parser first,
 * and only when that fails does LenientReader walk the text by recursive descent, forgiving
 * missing brackets, stray commas, bare words and unescaped quotes. The reader's methods share one
 * cursor, i_, and each leaves it just past what it consumed; a bracket that belongs to an
 * enclosing container is left unread for that container. Strings and words pass through
 * to_valid_utf8(), so what lands in the result is well-formed UTF-8.
 */
#include "tagger/json_repair.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "common/text.h"
#include "common/utf8.h"

namespace kavrel {

namespace {

using json = nlohmann::ordered_json;

// Far deeper than any answer worth reading; keeps the recursion off the
// stack's end on adversarial input.
constexpr int kMaxDepth = 200;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }


constexpr std::uint32_t kReplacement = 0xFFFD;

// Holds only a view of the text, which must outlive the reader. The loops end because every pass
// either moves i_ forward or leaves the loop; keep that true when adding a case.
class LenientReader {
 public:
  explicit LenientReader(std::string_view text) : s_(text) {}

  json read() {
    // Prose before the first bracket is skipped and anything after the matching end is ignored:
    // Here: {"a":1} done gives {"a":1}.
    const std::size_t start = s_.find_first_of("{[");
    if (start != std::string_view::npos) {
      i_ = start;
      if (auto v = value(0)) return std::move(*v);
    }
    // No container anywhere: accept a lone scalar, nothing else.
    i_ = 0;
    skip_space();
    if (eof()) throw JsonSyntaxError("empty input: no JSON value");
    const char c = peek();
    if (c == '"' || c == '\'' || is_digit(c) || c == '-' || c == '+' || c == '.') {
      if (auto v = value(0)) {
        skip_space();
        // A lone scalar must be the whole text: 42 is accepted, 42 apples is not.
        if (eof()) return std::move(*v);
      }
    } else {
      const std::string word = bare_word();
      skip_space();
      // A bare word counts only when it is a keyword, so a reply in plain prose ends in the error
      // below instead of becoming a string.
      if (eof()) {
        if (auto literal = keyword(word)) return std::move(*literal);
      }
    }
    throw JsonSyntaxError("no JSON value found in the text");
  }

 private:
  bool eof() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  void skip_space() {
    while (!eof() && is_ascii_space(peek())) ++i_;
  }
  // Treating commas like space makes doubled and trailing ones vanish: [1,,2,] reads as [1,2].
  void skip_space_and_commas() {
    while (!eof() && (is_ascii_space(peek()) || peek() == ',')) ++i_;
  }

  // nullopt: one junk character was skipped and no value was read.
  std::optional<json> value(int depth) {
    if (depth > kMaxDepth) throw JsonSyntaxError("JSON nested too deeply");
    skip_space();
    if (eof()) return std::nullopt;
    const char c = peek();
    if (c == '{') return object(depth);
    if (c == '[') return array(depth);
    // A string value cut off by the end of the text is kept as far as it goes, unlike a cut-off
    // key, which object() drops.
    if (c == '"' || c == '\'') return json(quoted_string().text);
    if (is_digit(c) || c == '-' || c == '+' || c == '.') return number_or_word();
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      const std::string word = bare_word();
      if (auto literal = keyword(word)) return literal;
      return json(word);
    }
    // Stepping over the character is what lets the loops in object() and array() make progress on
    // junk.
    ++i_;
    return std::nullopt;
  }

  json object(int depth) {
    ++i_;  // '{'
    json obj = json::object();
    for (;;) {
      skip_space_and_commas();
      if (eof()) break;
      const char c = peek();
      if (c == '}') {
        ++i_;
        break;
      }
      // The bracket stays unread so that the array can close on it: [{"a":1] gives [{"a":1}].
      if (c == ']') break;  // a forgotten '}' before the enclosing array ends
      std::string key;
      if (c == '"' || c == '\'') {
        auto k = quoted_string();
        if (k.cut_off) break;
        key = std::move(k.text);
      } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_' ||
                 static_cast<unsigned char>(c) >= 0x80) {
        key = bare_key();
      } else {
        ++i_;  // junk between members
        continue;
      }
      skip_space();
      if (eof()) break;  // key without a value: dropped
      if (peek() == ':' || peek() == '=') {
        ++i_;
        skip_space();
      }
      if (eof()) break;
      // A key with nothing after its colon is kept as null: {"a":,"b":1} gives a null and b 1.
      if (peek() == ',' || peek() == '}') {
        obj[key] = nullptr;
        continue;
      }
      auto v = value(depth + 1);
      // Junk where the value should be costs the key, and reading goes on behind the junk: {"a": #
      // "b": 2} gives only b.
      if (!v) {
        if (eof()) break;
        continue;
      }
      // A repeated key overwrites the earlier value, so the last one wins.
      obj[key] = std::move(*v);
    }
    return obj;
  }

  json array(int depth) {
    ++i_;  // '['
    json arr = json::array();
    for (;;) {
      skip_space_and_commas();
      if (eof()) break;
      const char c = peek();
      if (c == ']') {
        ++i_;
        break;
      }
      if (c == '}') break;  // a forgotten ']' before the enclosing object ends
      // A stray colon is skipped, so ["a": "b"] becomes a list of two strings.
      if (c == ':') {
        ++i_;
        continue;
      }
      if (auto v = value(depth + 1)) arr.push_back(std::move(*v));
    }
    return arr;
  }

  struct QuotedText {
    std::string text;
    bool cut_off = false;
  };

  // A closing quote is only taken as such when what follows it could follow
  // a string; otherwise it is a quote the model forgot to escape.
  bool closes_string(std::size_t quote_pos) const {
    std::size_t j = quote_pos + 1;
    while (j < s_.size() && (s_[j] == ' ' || s_[j] == '\t')) ++j;
    if (j >= s_.size()) return true;
    const char n = s_[j];
    // In "a "big" one" the quote before big is followed by a letter and the one after it by a
    // space and a letter, so both stay in the text; only the last one closes. A following quote
    // counts as an end so that "a" "b", with its comma missing, still reads as two strings.
    return n == ',' || n == '}' || n == ']' || n == ':' || n == '\n' || n == '\r' || n == '"';
  }

  QuotedText quoted_string() {
    const char quote = peek();
    ++i_;
    QuotedText out;
    std::string raw;
    for (;;) {
      if (eof()) {
        out.cut_off = true;
        break;
      }
      const char c = peek();
      // Only the kind of quote that opened the string can close it, so an apostrophe inside double
      // quotes is plain text.
      if (c == quote && closes_string(i_)) {
        ++i_;
        break;
      }
      if (c == '\\') {
        ++i_;
        if (eof()) {
          out.cut_off = true;
          break;
        }
        escape(raw);
        continue;
      }
      raw += c;
      ++i_;
    }
    // Checked only once the string is complete, because the loop collects single bytes and a
    // character may span up to four.
    out.text = to_valid_utf8(raw);
    return out;
  }

  // Expects i_ just past the backslash and not at the end of the text; quoted_string() checks that
  // before calling.
  void escape(std::string& out) {
    const char e = peek();
    ++i_;
    switch (e) {
      case 'n':
        out += '\n';
        return;
      case 't':
        out += '\t';
        return;
      case 'r':
        out += '\r';
        return;
      case 'b':
        out += '\b';
        return;
      case 'f':
        out += '\f';
        return;
      case 'u':
        break;
      default:
        out += e;
        return;  // \" \\ \/ \' and unknown escapes keep the character
    }
    // Reads four hex digits and moves the cursor only on success. The digits are checked first, so
    // stoul cannot throw.
    auto hex4 = [this](std::uint32_t& cp) {
      if (i_ + 4 > s_.size()) return false;
      for (std::size_t k = 0; k < 4; ++k)
        if (!is_hex(s_[i_ + k])) return false;
      cp = static_cast<std::uint32_t>(std::stoul(std::string(s_.substr(i_, 4)), nullptr, 16));
      i_ += 4;
      return true;
    };
    std::uint32_t cp = 0;
    if (!hex4(cp)) {
      out += 'u';
      return;
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      std::uint32_t low = 0;
      const std::size_t save = i_;
      if (i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
        i_ += 2;
        if (hex4(low) && low >= 0xDC00 && low <= 0xDFFF) {
          // Joins a surrogate pair: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
          append_utf8(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
          return;
        }
      }
      i_ = save;
      append_utf8(out, kReplacement);
      return;
    }
    if (cp >= 0xDC00 && cp <= 0xDFFF) cp = kReplacement;
    append_utf8(out, cp);
  }

  // Spaces are not among the ends, so an unquoted value such as paid in full stays in one piece.
  static bool word_end(char c) {
    return c == ',' || c == '}' || c == ']' || c == '\n' || c == '\r' || c == '"';
  }

  std::string bare_word() {
    const std::size_t start = i_;
    while (!eof() && !word_end(peek())) ++i_;
    std::string_view w = s_.substr(start, i_ - start);
    while (!w.empty() && is_ascii_space(w.back())) w.remove_suffix(1);
    return to_valid_utf8(w);
  }

  std::string bare_key() {
    const std::size_t start = i_;
    while (!eof() && !is_ascii_space(peek()) && peek() != ':' && peek() != ',' && peek() != '}') ++i_;
    return to_valid_utf8(s_.substr(start, i_ - start));
  }

  static std::optional<json> keyword(const std::string& word) {
    if (word == "true" || word == "True") return json(true);
    if (word == "false" || word == "False") return json(false);
    if (word == "null" || word == "None" || word == "none" || word == "NULL" || word == "Null")
      return json(nullptr);
    return std::nullopt;
  }

  // Takes the longest run of number characters and falls back to a bare word when it is no number.
  // 2024-05-01 fails the number grammar, and 3rd floor has a letter right behind the 3; both are
  // read again from the start as text.
  json number_or_word() {
    const std::size_t start = i_;
    while (!eof() && (is_digit(peek()) || peek() == '-' || peek() == '+' || peek() == '.' || peek() == 'e' ||
                      peek() == 'E'))
      ++i_;
    const std::string token(s_.substr(start, i_ - start));
    const bool token_ends = eof() || is_ascii_space(peek()) || word_end(peek()) || peek() == ':';
    if (token_ends) {
      if (auto n = parse_number(token)) return std::move(*n);
    }
    i_ = start;
    return json(bare_word());
  }

  static std::optional<json> parse_number(std::string token) {
    if (!token.empty() && token.front() == '+') token.erase(0, 1);
    if (token.empty()) return std::nullopt;
    // Validate the JSON number grammar, allowing a bare leading or trailing dot.
    std::size_t k = 0;
    if (token[k] == '-') ++k;
    const std::size_t int_start = k;
    while (k < token.size() && is_digit(token[k])) ++k;
    bool digits = k > int_start;
    bool integral = true;
    if (k < token.size() && token[k] == '.') {
      integral = false;
      ++k;
      const std::size_t frac_start = k;
      while (k < token.size() && is_digit(token[k])) ++k;
      digits = digits || k > frac_start;
    }
    // At least one digit is needed on either side of the dot: .5 and 5. pass, a lone dot or minus
    // does not.
    if (!digits) return std::nullopt;
    if (k < token.size() && (token[k] == 'e' || token[k] == 'E')) {
      integral = false;
      ++k;
      if (k < token.size() && (token[k] == '+' || token[k] == '-')) ++k;
      const std::size_t exp_start = k;
      while (k < token.size() && is_digit(token[k])) ++k;
      if (k == exp_start) return std::nullopt;
    }
    if (k != token.size()) return std::nullopt;

    const char* first = token.data();
    const char* last = token.data() + token.size();
    // Whole numbers stay exact while they fit: 9223372036854775808 is one too large for the signed
    // type and is kept as unsigned. Anything beyond both types falls through to a double.
    if (integral) {
      std::int64_t i64 = 0;
      if (auto r = std::from_chars(first, last, i64); r.ec == std::errc() && r.ptr == last) return json(i64);
      std::uint64_t u64 = 0;
      if (auto r = std::from_chars(first, last, u64); r.ec == std::errc() && r.ptr == last) return json(u64);
    }
    // Out of range numbers become infinities, as a strict reader of numbers would make them.
    errno = 0;
    const double d = std::strtod(token.c_str(), nullptr);
    return json(d);
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

// Copies valid sequences unchanged and replaces bad input one byte at a time, so reading resumes
// at the very next byte: E2 82 followed by A gives two replacement characters and then A.
std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  while (i < text.size()) {
    const unsigned char b = byte(i);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      cp = b & 0x07;
    }
    // A byte that cannot start a sequence leaves len at 0 and fails here, as does a sequence cut
    // off by the end of the text.
    bool ok = len > 0 && i + len <= text.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      if ((byte(i + k) & 0xC0) != 0x80)
        ok = false;
      else
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    if (ok) {
      // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
      if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
          (cp >= 0xD800 && cp <= 0xDFFF))
        ok = false;
    }
    if (!ok) {
      append_utf8(out, kReplacement);
      ++i;
      continue;
    }
    out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

nlohmann::ordered_json repair_json(std::string_view text) {
  try {
    return nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::exception&) {
    // Not strict JSON (or a number beyond double's range): read it leniently.
  }
  // Throws JsonSyntaxError to the caller when the text holds no value at all or nests too deeply.
  return LenientReader(text).read();
}

}  // namespace kavrel
