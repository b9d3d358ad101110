#include "extract/text_readers.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "extract/extractor.h"
#include "extract/xml_stream.h"
#include "platform/text_paths.h"

namespace kavrel {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

File open_file(const DocumentFile& document) { return document.stream(); }

ByteSource file_source(std::FILE* file) {
  return [file](char* buffer, std::size_t capacity) {
    const std::size_t n = std::fread(buffer, 1, capacity, file);
    if (n == 0 && std::ferror(file)) throw std::runtime_error("read error");
    return n;
  };
}

// The length of data without an incomplete UTF-8 sequence at its end.
std::size_t complete_prefix(std::string_view data) {
  for (std::size_t back = 1; back <= 3 && back <= data.size(); ++back) {
    const auto b = static_cast<unsigned char>(data[data.size() - back]);
    if ((b & 0xC0) == 0x80) continue;
    const std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return len > back ? data.size() - back : data.size();
  }
  return data.size();
}

// Byte-at-a-time access to a ByteSource, for the JSON tokenizer.
class ByteReader {
 public:
  explicit ByteReader(const ByteSource& read) : read_(read), buffer_(kChunk) {}
  int peek() {
    if (pos_ == size_ && !refill()) return -1;
    return static_cast<unsigned char>(buffer_[pos_]);
  }
  int get() {
    const int c = peek();
    if (c >= 0) ++pos_;
    return c;
  }
  std::size_t offset() const { return consumed_ + pos_; }

 private:
  bool refill() {
    consumed_ += size_;
    pos_ = 0;
    size_ = read_(buffer_.data(), buffer_.size());
    return size_ > 0;
  }
  const ByteSource& read_;
  std::vector<char> buffer_;
  std::size_t pos_ = 0, size_ = 0, consumed_ = 0;
};

// ---------------------------------------------------------- plain text -----

// Whether the bytes are UTF-8, fed in chunks (a sequence may straddle two).
class Utf8Check {
 public:
  void feed(std::string_view data) {
    if (!valid_) return;
    const std::string joined = carry_ + std::string(data);
    const std::size_t end = complete_prefix(joined);
    if (!is_valid_utf8(std::string_view(joined).substr(0, end))) valid_ = false;
    carry_ = joined.substr(end);
  }
  bool finish() const { return valid_ && carry_.empty(); }

 private:
  bool valid_ = true;
  std::string carry_;
};

// ---------------------------------------------------------------- CSV ------

// One record's fields go to the model's text (the first CSV_MAX_ROWS records
// and the marker) and to the whole text (every record).
class CsvOutput {
 public:
  explicit CsvOutput(ReaderOutput& out) : out_(out) {}
  void field(std::string_view text, bool first) {
    const std::string_view separator = first ? std::string_view() : std::string_view(", ");
    if (records_ < CSV_MAX_ROWS) {
      if (first) out_.text.line("");
      out_.text.append(separator);
      out_.text.append(text);
    }
    if (first) out_.content.line("");
    out_.content.append(separator);
    out_.content.append(text);
  }
  // Returns false once nothing more can change either text.
  bool end_record() {
    if (records_ == CSV_MAX_ROWS) {
      out_.text.line(fmt::format("... (truncated after {} rows)", CSV_MAX_ROWS));
      marked_ = true;
    }
    ++records_;
    return !(marked_ && out_.content.full());
  }

 private:
  ReaderOutput& out_;
  std::size_t records_ = 0;
  bool marked_ = false;
};

// The reading rules of the common CSV dialect (comma, double quote, doubled
// quotes, lenient about stray quotes), fed one code point at a time with the
// end of each line signalled separately, the way line-oriented CSV readers
// see a file.
class CsvParser {
 public:
  explicit CsvParser(ReaderOutput& out) : out_(out) {}

  // Returns false once the rest of the file cannot change the output.
  bool feed(char32_t c) {
    process(c);
    if (c == '\n') return end_of_line();
    return !done_;
  }
  void finish(bool last_char_was_newline, bool any_input) {
    if (done_) return;
    if (any_input && !last_char_was_newline) {
      if (!end_of_line()) return;
    }
    if (field_len_ != 0 || state_ == State::kInQuotedField) {
      save_field();
      emit_record();
    }
  }

 private:
  enum class State { kStartRecord, kStartField, kInField, kInQuotedField, kQuoteInQuotedField, kEatNewline };

  bool end_of_line() {
    process_eol();
    if (state_ == State::kStartRecord) emit_record();
    return !done_;
  }

  void process(char32_t c) {
    switch (state_) {
      case State::kStartRecord:
        if (c == '\n') {
          state_ = State::kEatNewline;
          return;
        }
        state_ = State::kStartField;
        [[fallthrough]];
      case State::kStartField:
        if (c == '\n') {
          save_field();
          state_ = State::kEatNewline;
        } else if (c == '"') {
          state_ = State::kInQuotedField;
        } else if (c == ',') {
          save_field();
        } else {
          add(c);
          state_ = State::kInField;
        }
        return;
      case State::kInField:
        if (c == '\n') {
          save_field();
          state_ = State::kEatNewline;
        } else if (c == ',') {
          save_field();
          state_ = State::kStartField;
        } else {
          add(c);
        }
        return;
      case State::kInQuotedField:
        if (c == '"')
          state_ = State::kQuoteInQuotedField;
        else
          add(c);
        return;
      case State::kQuoteInQuotedField:
        if (c == '"') {
          add(c);
          state_ = State::kInQuotedField;
        } else if (c == ',') {
          save_field();
          state_ = State::kStartField;
        } else if (c == '\n') {
          save_field();
          state_ = State::kEatNewline;
        } else {
          add(c);
          state_ = State::kInField;
        }
        return;
      case State::kEatNewline:
        if (c != '\n') throw std::runtime_error("new-line character seen in unquoted field");
        return;
    }
  }

  void process_eol() {
    switch (state_) {
      case State::kStartRecord:
        return;
      case State::kStartField:
      case State::kInField:
      case State::kQuoteInQuotedField:
        save_field();
        state_ = State::kStartRecord;
        return;
      case State::kInQuotedField:
        return;
      case State::kEatNewline:
        state_ = State::kStartRecord;
        return;
    }
  }

  void add(char32_t c) {
    if (field_len_ >= CSV_FIELD_LIMIT)
      throw std::runtime_error(fmt::format("field larger than field limit ({})", CSV_FIELD_LIMIT));
    ++field_len_;
    append_utf8(field_, c);
  }

  void save_field() {
    out_.field(strip(field_), fields_in_record_ == 0);
    ++fields_in_record_;
    field_.clear();
    field_len_ = 0;
  }

  void emit_record() {
    if (fields_in_record_ == 0) out_.field("", true);
    fields_in_record_ = 0;
    if (!out_.end_record()) done_ = true;
  }

  State state_ = State::kStartRecord;
  std::string field_;
  std::size_t field_len_ = 0;
  std::size_t fields_in_record_ = 0;
  bool done_ = false;
  CsvOutput out_;
};

// ---------------------------------------------------------------- JSON -----

// A parsed JSON value, reduced to what the model's flattening needs: arrays
// keep only their first elements and their count.
struct JsonNode {
  enum class Kind { kScalar, kObject, kArray } kind = Kind::kScalar;
  std::string text;  // scalar text as written out, stripped
  std::vector<std::pair<std::string, std::unique_ptr<JsonNode>>> members;
  std::unordered_map<std::string, std::size_t> member_index;  // dropped after parsing
  std::vector<std::unique_ptr<JsonNode>> items;
  std::size_t count = 0;
};

// Keys longer than this are cut: they only name a path.
constexpr std::size_t kJsonKeyBytes = 1024;

// The model's tree. Everything it creates is charged; past its allowance no
// new node is made, so a document of millions of members costs bounded
// memory (the model's text is a few thousand characters).
class JsonTreeBuilder {
 public:
  explicit JsonTreeBuilder(std::size_t max_chars)
      : max_chars_(max_chars), allowance_(std::min<std::size_t>(max_chars, 1u << 24) * 16 + (1u << 22)) {}
  std::unique_ptr<JsonNode> root;

  void scalar(std::string_view text) {
    auto* slot = slot_for_value();
    if (!slot) return;
    if (text.empty()) {
      slot->reset();
      return;
    }
    const std::string_view kept = truncate_code_points(text, std::max(max_chars_, max_chars_ + 1));
    if (!charge(kept.size())) return;
    *slot = std::make_unique<JsonNode>();
    (*slot)->text.assign(kept);
  }
  void key(std::string_view k) { pending_key_.assign(k); }
  void open(JsonNode::Kind kind) {
    auto* slot = slot_for_value();
    JsonNode* node = nullptr;
    if (slot && charge(0)) {
      *slot = std::make_unique<JsonNode>();
      node = slot->get();
      node->kind = kind;
    }
    stack_.push_back(node);
  }
  void close() {
    JsonNode* node = stack_.back();
    if (node) {
      node->member_index = {};
      if (node->kind == JsonNode::Kind::kArray && node->count > JSON_LIST_THRESHOLD)
        node->items.resize(std::min(node->items.size(), JSON_LIST_HEAD));
    }
    stack_.pop_back();
  }

 private:
  bool charge(std::size_t bytes) {
    const std::size_t cost = bytes + sizeof(JsonNode) + 32;
    if (cost > allowance_) {
      allowance_ = 0;
      return false;
    }
    allowance_ -= cost;
    return true;
  }

  // Where a new value goes: a slot in the tree, or nowhere when it lies
  // beyond the elements an array keeps (or past the allowance).
  std::unique_ptr<JsonNode>* slot_for_value() {
    if (stack_.empty()) return &root;
    JsonNode* parent = stack_.back();
    if (!parent) return nullptr;
    if (parent->kind == JsonNode::Kind::kArray) {
      if (parent->count++ >= JSON_LIST_THRESHOLD) return nullptr;
      parent->items.emplace_back();
      return &parent->items.back();
    }
    if (auto it = parent->member_index.find(pending_key_); it != parent->member_index.end())
      return &parent->members[it->second].second;  // a repeated key keeps its place, takes the last value
    if (!charge(pending_key_.size() * 2)) return nullptr;
    parent->member_index.emplace(pending_key_, parent->members.size());
    parent->members.emplace_back(std::move(pending_key_), nullptr);
    return &parent->members.back().second;
  }

  std::size_t max_chars_;
  std::size_t allowance_;
  std::vector<JsonNode*> stack_;
  std::string pending_key_;
};

void flatten_json(const JsonNode& node, std::string& path, BoundedWriter& out) {
  if (out.full()) return;
  const std::size_t mark = path.size();
  switch (node.kind) {
    case JsonNode::Kind::kObject:
      for (const auto& [key, value] : node.members) {
        if (!value) continue;
        path += key;
        flatten_json(*value, path, out);
        path.resize(mark);
      }
      return;
    case JsonNode::Kind::kArray:
      if (node.count > JSON_LIST_THRESHOLD) out.line(fmt::format("{}: [{} items]", path, node.count));
      for (std::size_t i = 0; i < node.items.size(); ++i) {
        if (!node.items[i]) continue;
        path += fmt::format("[{}]", i);
        flatten_json(*node.items[i], path, out);
        path.resize(mark);
      }
      return;
    case JsonNode::Kind::kScalar:
      out.line(path.empty() ? node.text : fmt::format("{}: {}", path, node.text));
      return;
  }
}

// A strict JSON tokenizer (RFC 8259: no comments, no trailing commas, one
// value) that streams: strings are kept only up to what the texts can use.
// It feeds the model's tree and writes the whole text as it goes, one line
// per scalar, every array element included, in document order.
class JsonParser {
 public:
  JsonParser(ByteReader& in, ReaderOutput& out)
      : in_(in), out_(out), tree_(out.text.limit()), string_cap_(capture_bytes(out.widest())) {}

  void parse() {
    // A UTF-8 byte order mark may start the text.
    if (in_.peek() == 0xEF) {
      in_.get();
      if (in_.get() != 0xBB || in_.get() != 0xBF) fail("invalid literal");
    }
    skip_space();
    value(0);
    skip_space();
    if (in_.peek() >= 0) fail("unexpected content after the value");
    if (!tree_.root) return;
    std::string path;
    flatten_json(*tree_.root, path, out_.text);
  }

 private:
  [[noreturn]] void fail(std::string_view what) {
    throw std::runtime_error(fmt::format("syntax error at byte {}: {}", in_.offset(), what));
  }

  void skip_space() {
    for (int c = in_.peek(); c == ' ' || c == '\t' || c == '\n' || c == '\r'; c = in_.peek()) in_.get();
  }

  void expect(int c) {
    if (in_.get() != c) fail(fmt::format("expected '{}'", static_cast<char>(c)));
  }

  void scalar_text(std::string_view text) {
    const std::string_view stripped = strip(text);
    tree_.scalar(stripped);
    if (stripped.empty() || out_.content.full()) return;
    if (path_.empty()) {
      out_.content.line(stripped);
      return;
    }
    out_.content.line(path_);
    out_.content.append(": ");
    out_.content.append(stripped);
  }

  void value(std::size_t depth) {
    const int c = in_.peek();
    if (c == '{' || c == '[') {
      if (depth >= MAX_NESTING_DEPTH)
        throw std::runtime_error(fmt::format("document nested deeper than {} levels", MAX_NESTING_DEPTH));
      if (c == '{')
        object(depth);
      else
        array(depth);
    } else if (c == '"') {
      std::string text;
      string(text, string_cap_);
      scalar_text(utf8_with_replacement(text));
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      number();
    } else if (c == 't') {
      literal("true");
      scalar_text("True");
    } else if (c == 'f') {
      literal("false");
      scalar_text("False");
    } else if (c == 'n') {
      literal("null");
      scalar_text("None");
    } else {
      fail(c < 0 ? "unexpected end of input" : "invalid value");
    }
  }

  void literal(std::string_view word) {
    for (const char w : word)
      if (in_.get() != w) fail("invalid literal");
  }

  void object(std::size_t depth) {
    in_.get();
    tree_.open(JsonNode::Kind::kObject);
    const std::size_t mark = path_.size();
    skip_space();
    if (in_.peek() == '}') {
      in_.get();
    } else {
      for (;;) {
        skip_space();
        if (in_.peek() != '"') fail("expected a member name");
        std::string key;
        string(key, kJsonKeyBytes);
        key = utf8_with_replacement(key);
        tree_.key(key);
        skip_space();
        expect(':');
        skip_space();
        path_ += key;
        value(depth + 1);
        path_.resize(mark);
        skip_space();
        const int c = in_.get();
        if (c == '}') break;
        if (c != ',') fail("expected ',' or '}'");
      }
    }
    tree_.close();
  }

  void array(std::size_t depth) {
    in_.get();
    tree_.open(JsonNode::Kind::kArray);
    const std::size_t mark = path_.size();
    skip_space();
    if (in_.peek() == ']') {
      in_.get();
    } else {
      for (std::size_t index = 0;; ++index) {
        skip_space();
        path_ += fmt::format("[{}]", index);
        value(depth + 1);
        path_.resize(mark);
        skip_space();
        const int c = in_.get();
        if (c == ']') break;
        if (c != ',') fail("expected ',' or ']'");
      }
    }
    tree_.close();
  }

  int hex4() {
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const int c = in_.get();
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= c - '0';
      else if (c >= 'a' && c <= 'f')
        v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        v |= c - 'A' + 10;
      else
        fail("invalid \\u escape");
    }
    return v;
  }

  // A string token; its first cap bytes go to out.
  void string(std::string& out, std::size_t cap) {
    in_.get();
    auto put = [&](std::string_view s) {
      if (out.size() < cap) out.append(s.substr(0, cap - out.size()));
    };
    for (;;) {
      const int c = in_.get();
      if (c < 0) fail("unterminated string");
      if (c == '"') return;
      if (c < 0x20) fail("control character in a string");
      if (c != '\\') {
        if (out.size() < cap) out.push_back(static_cast<char>(c));
        continue;
      }
      const int e = in_.get();
      switch (e) {
        case '"':
          put("\"");
          break;
        case '\\':
          put("\\");
          break;
        case '/':
          put("/");
          break;
        case 'b':
          put("\b");
          break;
        case 'f':
          put("\f");
          break;
        case 'n':
          put("\n");
          break;
        case 'r':
          put("\r");
          break;
        case 't':
          put("\t");
          break;
        case 'u': {
          char32_t cp = static_cast<char32_t>(hex4());
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone low surrogate");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (in_.get() != '\\' || in_.get() != 'u') fail("high surrogate without its pair");
            const auto low = static_cast<char32_t>(hex4());
            if (low < 0xDC00 || low > 0xDFFF) fail("high surrogate without its pair");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          std::string encoded;
          append_utf8(encoded, cp);
          put(encoded);
          break;
        }
        default:
          fail("invalid escape");
      }
    }
  }

  void number() {
    std::string raw;
    auto take = [&] {
      if (raw.size() >= 4096) fail("number too long");
      raw.push_back(static_cast<char>(in_.get()));
    };
    auto digits = [&] {
      if (in_.peek() < '0' || in_.peek() > '9') fail("invalid number");
      while (in_.peek() >= '0' && in_.peek() <= '9') take();
    };
    if (in_.peek() == '-') take();
    if (in_.peek() == '0') {
      take();
    } else {
      digits();
    }
    bool integer = true;
    if (in_.peek() == '.') {
      integer = false;
      take();
      digits();
    }
    if (in_.peek() == 'e' || in_.peek() == 'E') {
      integer = false;
      take();
      if (in_.peek() == '+' || in_.peek() == '-') take();
      digits();
    }
    const double value = std::strtod(raw.c_str(), nullptr);
    if (!std::isfinite(value)) fail(fmt::format("number overflow parsing '{}'", raw));
    if (!integer) {
      scalar_text(format_double(value));
    } else {
      // Integers are written as written; only "-0" reads back as 0.
      scalar_text(raw == "-0" ? "0" : raw);
    }
  }

  ByteReader& in_;
  ReaderOutput& out_;
  JsonTreeBuilder tree_;
  std::size_t string_cap_;
  std::string path_;
};

// ---------------------------------------------------------------- XML ------

bool is_listed_attribute(std::string_view local) {
  static constexpr std::string_view kNames[] = {"id",   "date",  "href",  "lang",  "name",
                                                "type", "label", "title", "value", "version"};
  const std::string lower = ascii_lower(local);
  for (const auto name : kNames)
    if (lower == name) return true;
  return false;
}

// The model's text: for each element its listed attributes and its leading
// text (before its first child). The whole text: the same attributes and
// every run of text, each under the name of the element that holds it.
class XmlWalker : public XmlHandler {
 public:
  XmlWalker(ReaderOutput& out) : out_(out), cap_(capture_bytes(out.widest())) {}
  XmlStream* stream = nullptr;

  void start_element(std::string_view name, const XmlAttributes& attributes) override {
    if (!stack_.empty()) {
      Element& parent = stack_.back();
      flush_run(parent);
      parent.seen_child = true;
    }
    const std::string_view tag = xml_local_name(name);
    attributes.each([&](std::string_view attribute, std::string_view value) {
      // Namespace declarations are not attributes of the element.
      if (attribute == "xmlns" || attribute.starts_with("xmlns:")) return;
      const std::string_view local = xml_local_name(attribute);
      if (!is_listed_attribute(local)) return;
      const std::string_view stripped = strip(value);
      if (stripped.empty()) return;
      const std::string line = fmt::format("{}.{}: {}", tag, local, stripped);
      out_.text.line(line);
      out_.content.line(line);
    });
    stack_.push_back({std::string(tag), Capture(cap_), false});
    if (out_.full()) stream->stop();
  }

  void end_element(std::string_view) override {
    flush_run(stack_.back());
    stack_.pop_back();
    if (out_.full()) stream->stop();
  }

  void text(std::string_view data) override {
    if (!stack_.empty()) stack_.back().run.add(data);
  }

 private:
  struct Element {
    std::string tag;
    Capture run;
    bool seen_child;
  };

  void flush_run(Element& element) {
    const std::string_view text = element.run.stripped();
    if (!text.empty()) {
      const std::string line = fmt::format("{}: {}", element.tag, text);
      if (!element.seen_child) out_.text.line(line);
      out_.content.line(line);
    }
    element.run.clear();
  }

  ReaderOutput& out_;
  std::size_t cap_;
  std::vector<Element> stack_;
};

template <typename F>
bool logged(const DocumentFile& document, std::string_view label, ReaderOutput& out, F&& read) {
  try {
    read();
    return true;
  } catch (const std::exception& e) {
    spdlog::error("{} extraction error for {}: {}", label, platform::path_to_utf8(document.name()), e.what());
    out = ReaderOutput(out.text.limit(), out.content.limit());
    return false;
  }
}

constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

}  // namespace

// ---------------------------------------------------------------- public ---

ByteSource bytes_source(std::string_view bytes) {
  auto offset = std::make_shared<std::size_t>(0);
  return [bytes, offset](char* buffer, std::size_t capacity) {
    const std::size_t n = std::min(capacity, bytes.size() - *offset);
    std::copy_n(bytes.data() + *offset, n, buffer);
    *offset += n;
    return n;
  };
}

bool _read_text_file(const DocumentFile& document, ReaderOutput& out) {
  const std::filesystem::path& path = document.name();
  // First pass: which encoding, and the length of the whole text (for the
  // log line about the cut); second pass: only what the budgets keep.
  TextEncoding encoding = TextEncoding::kUtf8;
  std::size_t length = 0;
  std::vector<char> chunk(kChunk);
  try {
    File file = open_file(document);
    Utf8Check utf8;
    bool windows1252 = true;
    std::size_t lead_bytes = 0, bytes = 0, crlf = 0;
    bool after_cr = false;
    for (;;) {
      const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), file.get());
      if (n == 0) {
        if (std::ferror(file.get())) throw std::runtime_error("read error");
        break;
      }
      const std::string_view data(chunk.data(), n);
      utf8.feed(data);
      for (const char c : data) {
        const auto b = static_cast<unsigned char>(c);
        lead_bytes += (b & 0xC0) != 0x80;
        if (windows1252 && windows1252_code_point(b) == kUndefinedByte) windows1252 = false;
        crlf += after_cr && b == '\n';
        after_cr = b == '\r';
      }
      bytes += n;
    }
    if (utf8.finish()) {
      length = lead_bytes - crlf;
    } else {
      encoding = windows1252 ? TextEncoding::kWindows1252 : TextEncoding::kLatin1;
      length = bytes - crlf;
    }
  } catch (const std::exception& e) {
    spdlog::error("Error reading text file {}: {}", platform::path_to_utf8(path), e.what());
    return false;
  }
  try {
    File file = open_file(document);
    bool after_cr = false;
    std::string carry;  // an incomplete UTF-8 sequence at the end of a chunk
    while (!out.full()) {
      const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), file.get());
      if (n == 0) break;
      std::string piece = carry;
      carry.clear();
      std::string_view data(chunk.data(), n);
      if (encoding == TextEncoding::kUtf8) {
        const std::size_t end = complete_prefix(data);
        piece.append(data.substr(0, end));
        carry.assign(data.substr(end));
      } else if (encoding == TextEncoding::kWindows1252) {
        piece += windows1252_to_utf8(data);
      } else {
        piece += latin1_to_utf8(data);
      }
      // Line endings: CR LF and lone CR become LF, across chunks too.
      std::string normal;
      normal.reserve(piece.size());
      for (const char c : piece) {
        if (c == '\n' && after_cr) {
          after_cr = false;
          continue;
        }
        after_cr = c == '\r';
        normal.push_back(c == '\r' ? '\n' : c);
      }
      out.text.append(normal);
      out.content.append(normal);
    }
  } catch (const std::exception& e) {
    spdlog::error("Error reading text file {}: {}", platform::path_to_utf8(path), e.what());
    out = ReaderOutput(out.text.limit(), out.content.limit());
    return false;
  }
  if (length > out.text.length()) out.text.count(length - out.text.length());
  return true;
}

void read_csv(const ByteSource& read, TextEncoding encoding, ReaderOutput& out) {
  CsvParser parser(out);
  std::string pending;  // bytes of a UTF-8 sequence split across chunks
  std::vector<char> chunk(kChunk);
  bool after_cr = false, last_newline = false, any = false;
  auto feed = [&](char32_t c) -> bool {
    any = true;
    if (c == '\r') {
      after_cr = true;
      last_newline = true;
      return parser.feed('\n');
    }
    if (c == '\n' && after_cr) {
      after_cr = false;
      return true;
    }
    after_cr = false;
    last_newline = c == '\n';
    return parser.feed(c);
  };
  for (;;) {
    const std::size_t n = read(chunk.data(), chunk.size());
    if (n == 0) break;
    std::string_view data(chunk.data(), n);
    if (encoding != TextEncoding::kUtf8) {
      for (const char b : data) {
        char32_t c = static_cast<unsigned char>(b);
        if (encoding == TextEncoding::kWindows1252) {
          c = windows1252_code_point(static_cast<unsigned char>(b));
          if (c == kUndefinedByte) throw CsvDecodeError("byte undefined in Windows-1252");
        }
        if (!feed(c)) return;
      }
      continue;
    }
    std::string joined;
    if (!pending.empty()) {
      joined = pending + std::string(data);
      data = joined;
      pending.clear();
    }
    std::size_t pos = 0;
    while (pos < data.size()) {
      const auto b0 = static_cast<unsigned char>(data[pos]);
      if (b0 < 0x80) {
        if (!feed(b0)) return;
        ++pos;
        continue;
      }
      const std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
      if (pos + len > data.size() && b0 >= 0xC2 && b0 <= 0xF4) {
        // Completed (or found ill-formed) with the next chunk.
        pending.assign(data.substr(pos));
        break;
      }
      char32_t c = 0;
      if (!decode_utf8(data.substr(pos, len), c)) throw CsvDecodeError("invalid UTF-8 data");
      if (!feed(c)) return;
      pos += len;
    }
  }
  if (!pending.empty()) throw CsvDecodeError("truncated UTF-8 data at the end of the file");
  parser.finish(last_newline, any);
}

bool _read_csv(const DocumentFile& document, ReaderOutput& out) {
  const std::filesystem::path& path = document.name();
  const ReaderOutput fresh(out.text.limit(), out.content.limit());
  auto run = [&](TextEncoding encoding) {
    out = fresh;
    File file = open_file(document);
    read_csv(file_source(file.get()), encoding, out);
  };
  try {
    try {
      run(TextEncoding::kUtf8);
      return true;
    } catch (const CsvDecodeError&) {
    }
    try {
      run(TextEncoding::kWindows1252);
      return true;
    } catch (const CsvDecodeError&) {
    }
    try {
      run(TextEncoding::kLatin1);
      return true;
    } catch (const std::exception& e) {
      spdlog::error("CSV encoding error for {}: {}", platform::path_to_utf8(path), e.what());
    }
  } catch (const std::exception& e) {
    spdlog::error("CSV extraction error for {}: {}", platform::path_to_utf8(path), e.what());
  }
  out = fresh;
  return false;
}

void read_json(const ByteSource& read, ReaderOutput& out) {
  ByteReader in(read);
  JsonParser(in, out).parse();
}

bool _read_json(const DocumentFile& document, ReaderOutput& out) {
  return logged(document, "JSON", out, [&] {
    File file = open_file(document);
    read_json(file_source(file.get()), out);
  });
}

void read_xml(const ByteSource& read, ReaderOutput& out) {
  XmlWalker walker(out);
  XmlStream stream(walker, "document");
  walker.stream = &stream;
  std::vector<char> chunk(kChunk);
  for (;;) {
    const std::size_t n = read(chunk.data(), chunk.size());
    if (!stream.feed(std::string_view(chunk.data(), n), n == 0)) return;
    if (n == 0) return;
  }
}

bool _read_xml(const DocumentFile& document, ReaderOutput& out) {
  return logged(document, "XML", out, [&] {
    File file = open_file(document);
    read_xml(file_source(file.get()), out);
  });
}

std::string _extract_text_file(const std::filesystem::path& path) {
  ReaderOutput out(kUnbounded, 0);
  _read_text_file(path, out);
  return out.text.take();
}

std::string _extract_csv(const std::filesystem::path& path, std::size_t output_limit) {
  ReaderOutput out(output_limit, 0);
  _read_csv(path, out);
  return out.text.take();
}

std::string _extract_json(const std::filesystem::path& path) {
  ReaderOutput out(kUnbounded, 0);
  _read_json(path, out);
  return out.text.take();
}

std::string _extract_xml(const std::filesystem::path& path) {
  ReaderOutput out(kUnbounded, 0);
  _read_xml(path, out);
  return out.text.take();
}

BoundedText csv_to_text(std::string_view bytes, TextEncoding encoding, std::size_t output_limit) {
  ReaderOutput out(output_limit, 0);
  read_csv(bytes_source(bytes), encoding, out);
  BoundedText result;
  result.length = out.text.length();
  result.text = out.text.take();
  return result;
}

std::string json_to_text(std::string_view bytes) {
  ReaderOutput out(kUnbounded, 0);
  read_json(bytes_source(bytes), out);
  return out.text.take();
}

std::string xml_to_text(std::string_view bytes) {
  ReaderOutput out(kUnbounded, 0);
  read_xml(bytes_source(bytes), out);
  return out.text.take();
}

}  // namespace kavrel
