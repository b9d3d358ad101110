/*
 * Reads plain text, CSV and XML into a ReaderOutput, from files or from bytes in memory. Input
 * arrives in chunks, so each reader carries split UTF-8 sequences, CR LF pairs or parser state
 * from one chunk to the next. Plain text is read twice, first to settle the encoding and length,
 * then to fill the budgets. CSV is decoded as it is parsed and started over in the next encoding
 * when decoding fails. XML events go to a walker that stops the stream once both budgets are full.
 */
#include "extract/text_readers.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "extract/extractor.h"
#include "extract/reader_support.h"
#include "extract/xml_stream.h"
#include "platform/text_paths.h"

namespace kavrel {

using namespace reading;

namespace {

// The length of data without an incomplete UTF-8 sequence at its end.
std::size_t complete_prefix(std::string_view data) {
  // Walks back over continuation bytes to the last lead byte. For data ending in E2 82, the lead
  // is 2 back but needs 3 bytes, so the result is 2 short of the size. Three continuation bytes in
  // a row leave nothing to hold back: they either complete a four-byte sequence or are ill-formed.
  for (std::size_t back = 1; back <= 3 && back <= data.size(); ++back) {
    const auto b = static_cast<unsigned char>(data[data.size() - back]);
    if ((b & 0xC0) == 0x80) continue;
    const std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return len > back ? data.size() - back : data.size();
  }
  return data.size();
}

// ---------------------------------------------------------- plain text -----

// Whether the bytes are UTF-8, fed in chunks (a sequence may straddle two).
class Utf8Check {
 public:
  void feed(std::string_view data) {
    // One bad chunk settles the answer, and the later ones are not examined.
    if (!valid_) return;
    const std::string joined = carry_ + std::string(data);
    const std::size_t end = complete_prefix(joined);
    if (!is_valid_utf8(std::string_view(joined).substr(0, end))) valid_ = false;
    // At most three bytes, since complete_prefix looks back no further. They are checked together
    // with the next chunk.
    carry_ = joined.substr(end);
  }
  // Bytes still carried at the end are a sequence that was never completed, so the input is not
  // UTF-8.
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
      // An empty line() begins the record: it writes the line feed after an earlier record and
      // nothing before the first. The fields are then appended to that line, so a and b give "a,
      // b".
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
    // True at the first record past the cap, before it is counted, so a file of exactly
    // CSV_MAX_ROWS records gets no marker.
    if (records_ == CSV_MAX_ROWS) {
      out_.text.line(fmt::format("... (truncated after {} rows)", CSV_MAX_ROWS));
      marked_ = true;
    }
    ++records_;
    // A full model text is not enough to stop: the marker must have been written too, and the
    // whole text must have used up its budget.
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
    // The newline itself goes through process first, which closes the field or, inside quotes,
    // adds it to the field. The end of the line is signalled after that.
    if (c == '\n') return end_of_line();
    return !done_;
  }
  void finish(bool last_char_was_newline, bool any_input) {
    if (done_) return;
    // A last line without a newline is ended here as if it had one.
    if (any_input && !last_char_was_newline) {
      if (!end_of_line()) return;
    }
    // What is left is a quoted field that was never closed. It is kept, not rejected: a file
    // holding a,"b gives the record "a, b".
    if (field_len_ != 0 || state_ == State::kInQuotedField) {
      save_field();
      emit_record();
    }
  }

 private:
  enum class State { kStartRecord, kStartField, kInField, kInQuotedField, kQuoteInQuotedField, kEatNewline };

  bool end_of_line() {
    process_eol();
    // Within an open quoted field the state is not kStartRecord, so the record runs on into the
    // next line.
    if (state_ == State::kStartRecord) emit_record();
    return !done_;
  }

  void process(char32_t c) {
    switch (state_) {
      case State::kStartRecord:
        // A blank line saves no field; emit_record then writes it as an empty record, which counts
        // towards the row cap.
        if (c == '\n') {
          state_ = State::kEatNewline;
          return;
        }
        // The first character of a record is handled by the same rules as the first of any field.
        state_ = State::kStartField;
        [[fallthrough]];
      case State::kStartField:
        if (c == '\n') {
          save_field();
          state_ = State::kEatNewline;
        } else if (c == '"') {
          state_ = State::kInQuotedField;
        } else if (c == ',') {
          // The state stays kStartField, so each further comma saves another empty field: a,,b
          // gives "a, , b".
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
        // This quote may close the field or be the first of a doubled pair; the next character
        // decides.
        if (c == '"')
          state_ = State::kQuoteInQuotedField;
        else
          add(c);
        return;
      case State::kQuoteInQuotedField:
        // A doubled quote stands for one, so "a""b" reads as a"b.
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
          // Text after the closing quote is joined to the field without an error: "ab"c reads as
          // abc.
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
      // These three states are met when finish ends a line that had no newline; after a newline,
      // process has already moved on to kEatNewline. A file ending in "a," thus keeps its empty
      // last field.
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
    // The limit counts code points before stripping. The error is not a CsvDecodeError, so
    // _read_csv gives up on the file and tries no further encoding.
    if (field_len_ >= CSV_FIELD_LIMIT)
      throw std::runtime_error(fmt::format("field larger than field limit ({})", CSV_FIELD_LIMIT));
    ++field_len_;
    append_utf8(field_, c);
  }

  void save_field() {
    // Stripped whether quoted or not, so spaces just inside the quotes are lost as well. The first
    // field of a record is the one that starts the output line.
    out_.field(strip(field_), fields_in_record_ == 0);
    ++fields_in_record_;
    field_.clear();
    field_len_ = 0;
  }

  void emit_record() {
    // A record without fields still needs its line, in both texts.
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

// ---------------------------------------------------------------- XML ------

bool is_listed_attribute(std::string_view local) {
  static constexpr std::string_view kNames[] = {"id",   "date",  "href",  "lang",  "name",
                                                "type", "label", "title", "value", "version"};
  // Letter case is ignored, so ID and Href are listed too.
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
  // Must be set before the first event is delivered, because the handlers call stop() through it.
  // The stream takes the walker in its constructor, so the pointer can only be filled in
  // afterwards.
  XmlStream* stream = nullptr;

  void start_element(std::string_view name, const XmlAttributes& attributes) override {
    if (!stack_.empty()) {
      Element& parent = stack_.back();
      // The parent's text so far is written before the child's lines, which keeps document order.
      // The flag is set after the flush, so the leading text still reaches the model's text. <p>Hi
      // <b>big</b> day</p> gives "p: Hi" and "b: big" in both texts, and "p: day" in the whole
      // text alone.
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
      // Attributes that are empty or hold just white space leave no line.
      if (stripped.empty()) return;
      const std::string line = fmt::format("{}.{}: {}", tag, local, stripped);
      out_.text.line(line);
      out_.content.line(line);
    });
    // Pushed after the attributes are written, with a run of its own, so text is credited to the
    // innermost open element.
    stack_.push_back({std::string(tag), Capture(cap_), false});
    if (out_.full()) stream->stop();
  }

  void end_element(std::string_view) override {
    // Relies on the stream pairing each end with an earlier start; the stack must not be empty
    // here.
    flush_run(stack_.back());
    stack_.pop_back();
    if (out_.full()) stream->stop();
  }

  void text(std::string_view data) override {
    // Text outside the root element has no holder and is dropped.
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
    // The stripped view points into the run, so clearing has to wait until the line is formatted.
    // The next run of the same element then starts empty.
    element.run.clear();
  }

  ReaderOutput& out_;
  std::size_t cap_;
  std::vector<Element> stack_;
};

}  // namespace

// ---------------------------------------------------------------- public ---

ByteSource bytes_source(std::string_view bytes) {
  // Shared, so copies of the returned source advance one common position. The source keeps a view,
  // not a copy, and the bytes must outlive it.
  auto offset = std::make_shared<std::size_t>(0);
  return [bytes, offset](char* buffer, std::size_t capacity) {
    // At the end this is 0, which the read loops take as the end of the input.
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
    // Tracked alongside the UTF-8 check, so one pass is enough to choose among all three
    // encodings.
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
        // Counts code points, provided the file turns out to be UTF-8.
        lead_bytes += (b & 0xC0) != 0x80;
        if (windows1252 && windows1252_code_point(b) == kUndefinedByte) windows1252 = false;
        // A pair becomes one line feed in the output, so it is taken off the length: "a\r\nb" has
        // 4 bytes and length 3. after_cr outlives the chunk, so a pair split between chunks is
        // counted too.
        crlf += after_cr && b == '\n';
        after_cr = b == '\r';
      }
      bytes += n;
    }
    if (utf8.finish()) {
      length = lead_bytes - crlf;
    } else {
      encoding = windows1252 ? TextEncoding::kWindows1252 : TextEncoding::kLatin1;
      // In both single-byte encodings one byte is one code point.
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
      // Bytes held back from the last chunk go in front, so a split sequence is joined again
      // before it is written.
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
        // The CR before it was already written as a line feed, so this LF is skipped, even when
        // the CR ended the previous chunk.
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
    // Drops whatever was written before the failure but keeps both limits.
    out = ReaderOutput(out.text.limit(), out.content.limit());
    return false;
  }
  // The second pass may stop early, so the unread rest is added to the count. With both budgets at
  // 100 and 200,000 ASCII characters, one chunk of 65,536 is read and 134,464 are added.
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
    // CR is passed on at once as a newline and a following LF is swallowed, so the parser sees one
    // newline for CR, LF or CR LF, inside quoted fields too.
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
        // The parser wants no more input, so finish is not needed. Bytes beyond this point are
        // never decoded, and an error there goes unnoticed.
        if (!feed(c)) return;
      }
      continue;
    }
    // Declared outside the branch because data becomes a view of it and is used until the end of
    // this pass.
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
      // Waits for more only when the lead byte could begin a valid sequence: E2 82 at the end of a
      // chunk is held until AC arrives. Other bytes fall through to decode_utf8, which rejects
      // them.
      if (pos + len > data.size() && b0 >= 0xC2 && b0 <= 0xF4) {
        // Completed (or found ill-formed) with the next chunk.
        pending.assign(data.substr(pos));
        break;
      }
      char32_t c = 0;
      // Tells the caller that the encoding is wrong, as opposed to the CSV itself; _read_csv
      // answers by trying the next one.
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
    // Each attempt begins with empty output and a newly opened file, so nothing from a failed
    // decoding remains.
    out = fresh;
    File file = open_file(document);
    read_csv(file_source(file.get()), encoding, out);
  };
  try {
    try {
      run(TextEncoding::kUtf8);
      // Decoding errors alone lead to the next encoding. Other exceptions, such as a read error or
      // an oversized field, pass to the outer handler and end the attempts.
      return true;
    } catch (const CsvDecodeError&) {
    }
    try {
      run(TextEncoding::kWindows1252);
      return true;
    } catch (const CsvDecodeError&) {
    }
    try {
      // Latin-1 gives each byte a character, so no decoding error can arise here; what is caught
      // below are the other failures.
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

void read_xml(const ByteSource& read, ReaderOutput& out) {
  XmlWalker walker(out);
  XmlStream stream(walker, "document");
  walker.stream = &stream;
  std::vector<char> chunk(kChunk);
  for (;;) {
    const std::size_t n = read(chunk.data(), chunk.size());
    // An empty read is still fed, flagged as the last piece, so that the stream learns the input
    // has ended. A false result ends the reading early.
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
  // With a content budget of 0, which counts as full at once, only the model's text is built. The
  // same holds for the other functions below that return text.
  ReaderOutput out(kUnbounded, 0);
  _read_text_file(path, out);
  return out.text.take();
}

std::string _extract_csv(const std::filesystem::path& path, std::size_t output_limit) {
  ReaderOutput out(output_limit, 0);
  _read_csv(path, out);
  return out.text.take();
}

std::string _extract_xml(const std::filesystem::path& path) {
  ReaderOutput out(kUnbounded, 0);
  _read_xml(path, out);
  return out.text.take();
}

BoundedText csv_to_text(std::string_view bytes, TextEncoding encoding, std::size_t output_limit) {
  // Since the whole text is already full, parsing ends at the first record past the row cap.
  ReaderOutput out(output_limit, 0);
  read_csv(bytes_source(bytes), encoding, out);
  BoundedText result;
  // Code points written, including those beyond output_limit, so it can exceed the size of the
  // returned text. Records after the point where parsing ended are not in it.
  result.length = out.text.length();
  result.text = out.text.take();
  return result;
}

std::string xml_to_text(std::string_view bytes) {
  ReaderOutput out(kUnbounded, 0);
  // Nothing is caught here, unlike in _read_xml, so a failure reaches the caller as an exception.
  read_xml(bytes_source(bytes), out);
  return out.text.take();
}

}  // namespace kavrel
