#include "extract/text_readers.h"

#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "extract/extractor.h"
#include "extract/text_codec.h"

namespace kavrel {
namespace {

std::string read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(fmt::format("cannot open {}", path.string()));
  std::string bytes;
  const auto size = std::filesystem::file_size(path);
  bytes.reserve(static_cast<std::size_t>(size));
  char chunk[64 * 1024];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0)
    bytes.append(chunk, static_cast<std::size_t>(in.gcount()));
  if (in.bad()) throw std::runtime_error(fmt::format("read error on {}", path.string()));
  return bytes;
}

// ---------------------------------------------------------------- CSV ------

// Keeps the first limit + 1 code points of a growing text and counts all.
class BoundedWriter {
 public:
  explicit BoundedWriter(std::size_t limit)
      : keep_(limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1) {}
  void append(std::string_view s) {
    const std::size_t n = code_point_count(s);
    if (kept_ < keep_) {
      const std::string_view part = truncate_code_points(s, keep_ - kept_);
      out_.text.append(part);
      kept_ += code_point_count(part);
    }
    out_.length += n;
  }
  BoundedText take() { return std::move(out_); }
  bool full() const { return kept_ >= keep_; }
  void count(std::size_t n) { out_.length += n; }

 private:
  std::size_t keep_;
  std::size_t kept_ = 0;
  BoundedText out_;
};

// The reading rules of the common CSV dialect (comma, double quote, doubled
// quotes, lenient about stray quotes), fed one code point at a time with the
// end of each line signalled separately, the way line-oriented CSV readers
// see a file.
class CsvParser {
 public:
  explicit CsvParser(std::size_t output_limit) : out_(output_limit) {}

  // Returns false once the record cap has been reached.
  bool feed(char32_t c) {
    process(c);
    if (c == '\n') return end_of_line();
    return true;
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
  BoundedText take() { return out_.take(); }

 private:
  enum class State { kStartRecord, kStartField, kInField, kInQuotedField, kQuoteInQuotedField, kEatNewline };

  bool end_of_line() {
    process_eol();
    if (state_ == State::kStartRecord) return emit_record();
    return true;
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
    if (!saturated_ && records_ < CSV_MAX_ROWS) {
      append_utf8(field_, c);
    } else if (!is_unicode_space(c)) {
      if (!first_solid_) first_solid_ = field_len_;
      last_solid_ = field_len_;
    }
  }

  void save_field() {
    // The record past the cap is only read to learn that it exists.
    if (records_ >= CSV_MAX_ROWS) {
      reset_field();
      return;
    }
    const std::size_t separator = fields_in_record_++ > 0 ? 2 : 0;
    if (saturated_) {
      // Past the kept output only the structure (records, the field limit,
      // decoding errors) and the length of the text still matter.
      pending_length_ += separator + (first_solid_ ? last_solid_ - first_solid_ + 1 : 0);
      reset_field();
      return;
    }
    if (separator) line_.append(", ");
    line_.append(strip(field_));
    reset_field();
    // A record of many small fields must not grow without bound either.
    if (line_.size() >= 64 * 1024) flush_line_part();
  }

  void reset_field() {
    field_.clear();
    field_len_ = first_solid_ = last_solid_ = 0;
  }

  void flush_line_part() {
    if (!line_started_) {
      if (records_ > 0) out_.append("\n");
      line_started_ = true;
    }
    out_.append(line_);
    out_.count(pending_length_);
    line_.clear();
    pending_length_ = 0;
    saturated_ = out_.full();
  }

  bool emit_record() {
    if (records_ == CSV_MAX_ROWS) {
      out_.append(fmt::format("\n... (truncated after {} rows)", CSV_MAX_ROWS));
      done_ = true;
      return false;
    }
    flush_line_part();
    line_started_ = false;
    fields_in_record_ = 0;
    ++records_;
    return true;
  }

  State state_ = State::kStartRecord;
  std::string field_;
  std::size_t field_len_ = 0;
  std::size_t first_solid_ = 0, last_solid_ = 0;  // 1-based, while text is not kept
  std::size_t pending_length_ = 0;                // of the current line, while saturated
  std::string line_;
  bool line_started_ = false;
  std::size_t fields_in_record_ = 0;
  std::size_t records_ = 0;
  bool done_ = false;
  bool saturated_ = false;
  BoundedWriter out_;
};

// ---------------------------------------------------------------- JSON -----

// A parsed JSON value, reduced to what the flattening needs: arrays keep
// only their first elements and their count.
struct JsonNode {
  enum class Kind { kScalar, kObject, kArray } kind = Kind::kScalar;
  std::string text;  // scalar text as written out
  std::vector<std::pair<std::string, std::unique_ptr<JsonNode>>> members;
  std::unordered_map<std::string, std::size_t> member_index;  // dropped after parsing
  std::vector<std::unique_ptr<JsonNode>> items;
  std::size_t count = 0;
};

class JsonTreeBuilder {
 public:
  using json = nlohmann::json;
  std::unique_ptr<JsonNode> root;
  std::string error;

  bool null() { return scalar("None"); }
  bool boolean(bool v) { return scalar(v ? "True" : "False"); }
  bool number_integer(json::number_integer_t v) { return scalar(std::to_string(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return scalar(std::to_string(v)); }
  bool number_float(json::number_float_t v, const std::string& raw) {
    // Integers too large for 64 bits arrive here; write them as written.
    if (raw.find_first_of(".eE") == std::string::npos) return scalar(raw);
    return scalar(format_double(v));
  }
  bool string(std::string& v) { return scalar(std::move(v)); }
  bool binary(json::binary_t&) { return scalar(""); }
  bool start_object(std::size_t) { return open(JsonNode::Kind::kObject); }
  bool key(std::string& k) {
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(JsonNode::Kind::kArray); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error = ex.what();
    return false;
  }

 private:
  // Where a new value goes: a slot in the tree, or nowhere when it lies
  // beyond the elements an array keeps.
  std::unique_ptr<JsonNode>* slot_for_value() {
    if (stack_.empty()) return &root;
    JsonNode* parent = stack_.back();
    if (!parent) return nullptr;
    if (parent->kind == JsonNode::Kind::kArray) {
      // Past what a short array shows only the count matters; a long
      // array's items beyond its head are dropped when it closes.
      if (parent->count++ >= JSON_LIST_THRESHOLD) return nullptr;
      parent->items.emplace_back();
      return &parent->items.back();
    }
    auto [it, fresh] = parent->member_index.emplace(pending_key_, parent->members.size());
    if (fresh) {
      parent->members.emplace_back(std::move(pending_key_), nullptr);
      return &parent->members.back().second;
    }
    // A repeated key keeps its first place and takes the last value.
    return &parent->members[it->second].second;
  }

  bool scalar(std::string text) {
    auto* slot = slot_for_value();
    if (slot) {
      *slot = std::make_unique<JsonNode>();
      (*slot)->text = std::move(text);
    }
    return true;
  }

  bool open(JsonNode::Kind kind) {
    if (stack_.size() >= MAX_NESTING_DEPTH) {
      error = fmt::format("document nested deeper than {} levels", MAX_NESTING_DEPTH);
      return false;
    }
    auto* slot = slot_for_value();
    JsonNode* node = nullptr;
    if (slot) {
      *slot = std::make_unique<JsonNode>();
      node = slot->get();
      node->kind = kind;
    }
    stack_.push_back(node);
    return true;
  }

  bool close() {
    JsonNode* node = stack_.back();
    if (node) {
      node->member_index.clear();
      if (node->kind == JsonNode::Kind::kArray && node->count > JSON_LIST_THRESHOLD)
        node->items.resize(std::min(node->items.size(), JSON_LIST_HEAD));
    }
    stack_.pop_back();
    return true;
  }

  std::vector<JsonNode*> stack_;
  std::string pending_key_;
};

void flatten_json(const JsonNode& node, const std::string& path, std::vector<std::string>& lines) {
  switch (node.kind) {
    case JsonNode::Kind::kObject:
      for (const auto& [key, value] : node.members)
        if (value) flatten_json(*value, path + key, lines);
      return;
    case JsonNode::Kind::kArray:
      if (node.count > JSON_LIST_THRESHOLD) lines.push_back(fmt::format("{}: [{} items]", path, node.count));
      for (std::size_t i = 0; i < node.items.size(); ++i)
        if (node.items[i]) flatten_json(*node.items[i], fmt::format("{}[{}]", path, i), lines);
      return;
    case JsonNode::Kind::kScalar: {
      const std::string_view text = strip(node.text);
      if (text.empty()) return;
      lines.push_back(path.empty() ? std::string(text) : fmt::format("{}: {}", path, text));
      return;
    }
  }
}

// ---------------------------------------------------------------- XML ------

std::string_view local_name(std::string_view name) {
  const std::size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool is_listed_attribute(std::string_view local) {
  static constexpr std::string_view kNames[] = {"id",   "date",  "href",  "lang",  "name",
                                                "type", "label", "title", "value", "version"};
  std::string lower(local);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto name : kNames)
    if (lower == name) return true;
  return false;
}

void walk_xml(const pugi::xml_node& root, std::vector<std::string>& lines) {
  // Explicit stack: a deep document must fail cleanly, not exhaust the
  // thread's stack.
  std::vector<std::pair<pugi::xml_node, std::size_t>> stack{{root, 1}};
  while (!stack.empty()) {
    auto [element, depth] = stack.back();
    stack.pop_back();
    if (depth > MAX_NESTING_DEPTH)
      throw std::runtime_error(fmt::format("document nested deeper than {} levels", MAX_NESTING_DEPTH));
    const std::string_view tag = local_name(element.name());
    for (const pugi::xml_attribute& attribute : element.attributes()) {
      const std::string_view name = attribute.name();
      // Namespace declarations are not attributes of the element.
      if (name == "xmlns" || name.substr(0, 6) == "xmlns:") continue;
      const std::string_view local = local_name(name);
      if (!is_listed_attribute(local)) continue;
      const std::string_view value = strip(attribute.value());
      if (!value.empty()) lines.push_back(fmt::format("{}.{}: {}", tag, local, value));
    }
    std::string leading;
    std::vector<pugi::xml_node> children;
    for (const pugi::xml_node& child : element.children()) {
      if (child.type() == pugi::node_element) {
        children.push_back(child);
      } else if (children.empty() &&
                 (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)) {
        leading += child.value();
      }
    }
    const std::string_view text = strip(leading);
    if (!text.empty()) lines.push_back(fmt::format("{}: {}", tag, text));
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.emplace_back(*it, depth + 1);
  }
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- public ---

std::string _extract_text_file(const std::filesystem::path& path) {
  static constexpr const char* kEncodings[] = {"utf-8", "latin-1", "windows-1252", "iso-8859-1"};
  std::string bytes;
  std::string read_error;
  try {
    bytes = read_whole_file(path);
  } catch (const std::exception& e) {
    read_error = e.what();
  }
  for (const char* encoding : kEncodings) {
    if (!read_error.empty()) {
      spdlog::error("Error reading text file {} with {}: {}", path.string(), encoding, read_error);
      continue;
    }
    if (encoding == kEncodings[0]) {
      if (is_valid_utf8(bytes)) return normalize_newlines(bytes);
      continue;
    }
    // Latin-1 maps every byte; the remaining encodings are never reached.
    return normalize_newlines(latin1_to_utf8(bytes));
  }
  spdlog::error("Could not decode {} with any supported encoding", path.string());
  return "";
}

BoundedText csv_to_text(const ByteSource& read, bool latin1, std::size_t output_limit) {
  CsvParser parser(output_limit);
  std::string pending;  // bytes of a UTF-8 sequence split across chunks
  std::vector<char> chunk(64 * 1024);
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
    if (latin1) {
      for (const char b : data)
        if (!feed(static_cast<unsigned char>(b))) return parser.take();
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
        if (!feed(b0)) return parser.take();
        ++pos;
        continue;
      }
      std::size_t len = b0 < 0x80 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
      if (pos + len > data.size() && b0 >= 0xC2 && b0 <= 0xF4) {
        // Completed (or found ill-formed) with the next chunk.
        pending.assign(data.substr(pos));
        break;
      }
      const std::string_view seq = data.substr(pos, len);
      if (!is_valid_utf8(seq)) throw CsvDecodeError("invalid UTF-8 data");
      char32_t c = b0;
      if (len > 1) {
        c = b0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
        for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (static_cast<unsigned char>(seq[i]) & 0x3F);
      }
      if (!feed(c)) return parser.take();
      pos += len;
    }
  }
  if (!pending.empty()) throw CsvDecodeError("truncated UTF-8 data at the end of the file");
  parser.finish(last_newline, any);
  return parser.take();
}

BoundedText csv_to_text(std::string_view bytes, bool latin1, std::size_t output_limit) {
  std::size_t offset = 0;
  return csv_to_text(
      [&](char* buffer, std::size_t capacity) {
        const std::size_t n = std::min(capacity, bytes.size() - offset);
        std::copy_n(bytes.data() + offset, n, buffer);
        offset += n;
        return n;
      },
      latin1, output_limit);
}

BoundedText _extract_csv_bounded(const std::filesystem::path& path, std::size_t output_limit) {
  auto run = [&](bool latin1) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) throw std::runtime_error(fmt::format("cannot open {}", path.string()));
    return csv_to_text(
        [&](char* buffer, std::size_t capacity) {
          const std::size_t n = std::fread(buffer, 1, capacity, file.get());
          if (n == 0 && std::ferror(file.get())) throw std::runtime_error("read error");
          return n;
        },
        latin1, output_limit);
  };
  try {
    try {
      return run(false);
    } catch (const CsvDecodeError&) {
      try {
        return run(true);
      } catch (const std::exception& e) {
        spdlog::error("CSV encoding error for {}: {}", path.string(), e.what());
        return {};
      }
    }
  } catch (const std::exception& e) {
    spdlog::error("CSV extraction error for {}: {}", path.string(), e.what());
    return {};
  }
}

std::string _extract_csv(const std::filesystem::path& path, std::size_t output_limit) {
  return _extract_csv_bounded(path, output_limit).text;
}

std::string json_to_text(std::string_view bytes) {
  const std::string text = utf8_with_replacement(bytes);
  JsonTreeBuilder builder;
  const bool ok = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true);
  if (!ok || !builder.root) throw std::runtime_error(builder.error.empty() ? "invalid JSON" : builder.error);
  std::vector<std::string> lines;
  flatten_json(*builder.root, "", lines);
  return join_lines(lines);
}

std::string _extract_json(const std::filesystem::path& path) {
  try {
    return json_to_text(read_whole_file(path));
  } catch (const std::exception& e) {
    spdlog::error("JSON extraction error for {}: {}", path.string(), e.what());
    return "";
  }
}

std::string xml_to_text(std::string bytes) {
  pugi::xml_document document;
  // No DOCTYPE node and no entity expansion beyond the five predefined ones
  // and character references: a DTD is skipped, never read or expanded.
  const unsigned options = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol |
                           pugi::parse_wconv_attribute | pugi::parse_ws_pcdata;
  const pugi::xml_parse_result result =
      document.load_buffer_inplace(bytes.data(), bytes.size(), options, pugi::encoding_auto);
  if (!result) throw std::runtime_error(fmt::format("{} at offset {}", result.description(), result.offset));
  const pugi::xml_node root = document.document_element();
  if (!root) throw std::runtime_error("no root element");
  std::vector<std::string> lines;
  walk_xml(root, lines);
  return join_lines(lines);
}

std::string _extract_xml(const std::filesystem::path& path) {
  try {
    return xml_to_text(read_whole_file(path));
  } catch (const std::exception& e) {
    spdlog::error("XML extraction error for {}: {}", path.string(), e.what());
    return "";
  }
}

}  // namespace kavrel
