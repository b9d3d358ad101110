// JSON documents: a strict streaming tokenizer writes the whole text, one
// line per scalar, and feeds a bounded tree that the model's text is
// flattened from.

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "extract/extractor.h"
#include "extract/reader_support.h"
#include "extract/text_readers.h"

namespace kavrel {

using namespace reading;

namespace {

// Byte-at-a-time access to a ByteSource, for the JSON tokenizer.
class ByteReader {
 public:
  // Only a reference to the source is kept, so the source must outlive the reader.
  explicit ByteReader(const ByteSource& read) : read_(read), buffer_(kChunk) {}
  // Returns the next byte without consuming it, or -1 at the end. The cast keeps bytes from 0x80
  // up positive, so that 0xFF is not mistaken for the end.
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
    // The old chunk's size must be added before size_ is overwritten, or offset() would report
    // wrong positions in error messages.
    consumed_ += size_;
    pos_ = 0;
    size_ = read_(buffer_.data(), buffer_.size());
    return size_ > 0;
  }
  const ByteSource& read_;
  std::vector<char> buffer_;
  std::size_t pos_ = 0, size_ = 0, consumed_ = 0;
};

// A parsed JSON value, reduced to what the model's flattening needs: arrays
// keep only their first elements and their count.
struct JsonNode {
  enum class Kind { kScalar, kObject, kArray } kind = Kind::kScalar;
  std::string text;  // scalar text as written out, stripped
  std::vector<std::pair<std::string, std::unique_ptr<JsonNode>>> members;
  std::unordered_map<std::string, std::size_t> member_index;  // dropped after parsing
  std::vector<std::unique_ptr<JsonNode>> items;
  // Counts every element of an array, including those that were never stored, so the summary line
  // can give the true length.
  std::size_t count = 0;
};

// Keys longer than this are cut: they only name a path.
constexpr std::size_t kJsonKeyBytes = 1024;

// The model's tree. Everything it creates is charged; past its allowance no
// new node is made, so a document of millions of members costs bounded
// memory (the model's text is a few thousand characters).
class JsonTreeBuilder {
 public:
  // The allowance grows with the text limit but is bounded: a limit of 1000 gives 16000 + 4194304
  // bytes, and limits from 16777216 up all give 272629760.
  explicit JsonTreeBuilder(std::size_t max_chars)
      : max_chars_(max_chars), allowance_(std::min<std::size_t>(max_chars, 1u << 24) * 16 + (1u << 22)) {}
  std::unique_ptr<JsonNode> root;

  void scalar(std::string_view text) {
    auto* slot = slot_for_value();
    if (!slot) return;
    if (text.empty()) {
      // Empty text clears the slot, so a repeated key with an empty value drops the earlier one.
      // In an array the empty slot remains and later elements keep their indexes.
      slot->reset();
      return;
    }
    // When max_chars_ is the largest size_t, adding 1 wraps to 0, and std::max then keeps the
    // original limit.
    const std::string_view kept = truncate_code_points(text, std::max(max_chars_, max_chars_ + 1));
    if (!charge(kept.size())) return;
    *slot = std::make_unique<JsonNode>();
    (*slot)->text.assign(kept);
  }
  // Must be called before the member's value, since slot_for_value takes the pending key from
  // here.
  void key(std::string_view k) { pending_key_.assign(k); }
  void open(JsonNode::Kind kind) {
    auto* slot = slot_for_value();
    JsonNode* node = nullptr;
    if (slot && charge(0)) {
      *slot = std::make_unique<JsonNode>();
      node = slot->get();
      node->kind = kind;
    }
    // A null entry is pushed when no node was made. It keeps open and close paired, and everything
    // nested below it finds no slot.
    stack_.push_back(node);
  }
  void close() {
    JsonNode* node = stack_.back();
    if (node) {
      node->member_index = {};
      // The length is known only at the end, so elements up to the threshold are stored first and
      // a longer list is cut to its head here. The min keeps resize from growing the list with
      // empty slots.
      if (node->kind == JsonNode::Kind::kArray && node->count > JSON_LIST_THRESHOLD)
        node->items.resize(std::min(node->items.size(), JSON_LIST_HEAD));
    }
    stack_.pop_back();
  }

 private:
  bool charge(std::size_t bytes) {
    const std::size_t cost = bytes + sizeof(JsonNode) + 32;
    if (cost > allowance_) {
      // Zeroing the allowance makes every later charge fail too, so a small value cannot slip in
      // after a larger one was refused.
      allowance_ = 0;
      return false;
    }
    allowance_ -= cost;
    return true;
  }

  // Where a new value goes: a slot in the tree, or nowhere when it lies
  // beyond the elements an array keeps (or past the allowance).
  std::unique_ptr<JsonNode>* slot_for_value() {
    // The returned pointer is valid only until the parent's vector grows, so callers fill it at
    // once. The nodes themselves are on the heap and do not move, which is why stack_ can hold raw
    // pointers to them.
    if (stack_.empty()) return &root;
    JsonNode* parent = stack_.back();
    if (!parent) return nullptr;
    if (parent->kind == JsonNode::Kind::kArray) {
      // The count goes up even when the element is not kept.
      if (parent->count++ >= JSON_LIST_THRESHOLD) return nullptr;
      parent->items.emplace_back();
      return &parent->items.back();
    }
    if (auto it = parent->member_index.find(pending_key_); it != parent->member_index.end())
      return &parent->members[it->second].second;  // a repeated key keeps its place, takes the last value
    // The key is charged twice because both the index and the member list hold a copy.
    if (!charge(pending_key_.size() * 2)) return nullptr;
    // The index entry must be made first: it needs the size before the insertion, and the next
    // line moves the key away.
    parent->member_index.emplace(pending_key_, parent->members.size());
    parent->members.emplace_back(std::move(pending_key_), nullptr);
    return &parent->members.back().second;
  }

  std::size_t max_chars_;
  std::size_t allowance_;
  std::vector<JsonNode*> stack_;
  std::string pending_key_;
};

// One path buffer is shared by the whole recursion; each level appends its part and cuts back to
// mark afterwards. {"a":[1,2]} gives the lines "a[0]: 1" and "a[1]: 2".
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
      // A shortened list announces its full length first, followed by the head elements that were
      // kept.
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

  // The whole text is written while parsing, but the model's text only after the document has
  // proved valid. A syntax error can therefore leave partial content and adds nothing to
  // out_.text.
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
    // A document that is just an empty or blank string leaves no root.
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
    // The tree is told about blank values as well, so that an earlier value under the same key is
    // cleared; the whole text skips them.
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
      // Checked before descending, which bounds the recursion here and also in flatten_json, as
      // the tree is no deeper than the document.
      if (depth >= MAX_NESTING_DEPTH)
        throw std::runtime_error(fmt::format("document nested deeper than {} levels", MAX_NESTING_DEPTH));
      if (c == '{')
        object(depth);
      else
        array(depth);
    } else if (c == '"') {
      std::string text;
      string(text, string_cap_);
      // The tokenizer does not check raw bytes as UTF-8, and the cap may cut a character in half,
      // so both are repaired before the text is used.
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

  // What follows the word is left to the caller: in "truex" the x fails as a missing separator or
  // as content after the value.
  void literal(std::string_view word) {
    for (const char w : word)
      if (in_.get() != w) fail("invalid literal");
  }

  void object(std::size_t depth) {
    in_.get();
    tree_.open(JsonNode::Kind::kObject);
    const std::size_t mark = path_.size();
    skip_space();
    // The empty object is handled apart from the loop, so after a comma a member name is required
    // and {"a":1,} fails.
    if (in_.peek() == '}') {
      in_.get();
    } else {
      for (;;) {
        skip_space();
        if (in_.peek() != '"') fail("expected a member name");
        std::string key;
        string(key, kJsonKeyBytes);
        key = utf8_with_replacement(key);
        // The tree needs the key before value() runs, because members nested in that value
        // overwrite the pending key.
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
      // The index runs over every element, including those the tree no longer stores. After a
      // comma value() must find a value, so [1,] fails at the bracket.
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

  // Reads exactly four hex digits, the highest first: 00E9 gives 233.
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
    // The token is read and checked up to its closing quote even when cap is reached, so a very
    // long string takes time but not memory.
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
          // A low surrogate may appear only as the second half of a pair, which the branch below
          // consumes together with its high half.
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone low surrogate");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (in_.get() != '\\' || in_.get() != 'u') fail("high surrogate without its pair");
            const auto low = static_cast<char32_t>(hex4());
            if (low < 0xDC00 || low > 0xDFFF) fail("high surrogate without its pair");
            // For example D83D followed by DE00 gives 0x10000 + 0xF400 + 0x200, which is U+1F600.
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
      // A number is kept whole while it is read, so this limit is what bounds its memory.
      if (raw.size() >= 4096) fail("number too long");
      raw.push_back(static_cast<char>(in_.get()));
    };
    auto digits = [&] {
      if (in_.peek() < '0' || in_.peek() > '9') fail("invalid number");
      while (in_.peek() >= '0' && in_.peek() <= '9') take();
    };
    if (in_.peek() == '-') take();
    // A leading zero must stand alone: in 012 the number ends after the 0, and the caller then
    // rejects the 1.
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
    // Integers are converted too, but only for the range check: 1e400 and an integer of 400
    // nonzero digits both become infinite and fail. Integer text does not pass through the double,
    // so long ones keep all their digits.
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

}  // namespace

void read_json(const ByteSource& read, ReaderOutput& out) {
  ByteReader in(read);
  JsonParser(in, out).parse();
}

bool _read_json(const DocumentFile& document, ReaderOutput& out) {
  return logged(document, "JSON", out, [&] {
    // The file must stay open until read_json returns, because its bytes are pulled in chunks
    // during parsing.
    File file = open_file(document);
    read_json(file_source(file.get()), out);
  });
}

std::string _extract_json(const std::filesystem::path& path) {
  ReaderOutput out(kUnbounded, 0);
  _read_json(path, out);
  return out.text.take();
}

// This route does not pass through logged, so a syntax error reaches the caller as an exception.
std::string json_to_text(std::string_view bytes) {
  ReaderOutput out(kUnbounded, 0);
  read_json(bytes_source(bytes), out);
  return out.text.take();
}

}  // namespace kavrel
