#pragma once
// What the office readers share: parts streamed through the XML parser,
// relationships between parts, and the writers that hold lines back for
// the model's text. Only the readers (docx_reader.cpp, odt_reader.cpp,
// xlsx_reader.cpp, pptx_reader.cpp) include this.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/text.h"
#include "extract/extractor.h"
#include "extract/text_codec.h"
#include "extract/xml_stream.h"
#include "extract/zip_archive.h"
#include "platform/text_paths.h"

namespace kavrel::office {

// Relationships, sheets and slides listed by one part. Real documents have a
// few hundred at most; a forged part must not make a list of millions.
inline constexpr std::size_t kMaxListed = 100000;

// ------------------------------------------------------------ XML parts ---

// A handler that knows the local names of the open elements.
class PartHandler : public XmlHandler {
 public:
  XmlStream* stream = nullptr;

  void start_element(std::string_view name, const XmlAttributes& attributes) final {
    names_.emplace_back(xml_local_name(name));
    open(names_.back(), attributes);
  }
  void end_element(std::string_view) final {
    close(names_.back());
    names_.pop_back();
  }
  void text(std::string_view) override {}

 protected:
  virtual void open(std::string_view local, const XmlAttributes& attributes) = 0;
  virtual void close(std::string_view local) = 0;

  // The local name k levels above the innermost open element (0: itself).
  std::string_view up(std::size_t k) const {
    return k < names_.size() ? std::string_view(names_[names_.size() - 1 - k]) : std::string_view();
  }
  std::size_t depth() const { return names_.size(); }
  void stop() { stream->stop(); }

 private:
  std::vector<std::string> names_;
};

// Streams one part through handler; false when the archive has no such part.
inline bool stream_part(ZipArchive& archive, std::string_view name, PartHandler& handler) {
  const ZipArchive::Entry* entry = archive.find(name);
  if (!entry) return false;
  XmlStream stream(handler, std::string(name));
  handler.stream = &stream;
  bool more = true;
  archive.stream(*entry, [&](std::string_view piece) {
    more = stream.feed(piece, false);
    return more;
  });
  if (more) stream.feed({}, true);
  handler.stream = nullptr;
  return true;
}

inline void require_part(ZipArchive& archive, std::string_view name, PartHandler& handler) {
  if (!stream_part(archive, name, handler)) throw std::runtime_error(fmt::format("missing part {}", name));
}

// The relationship id of an element (r:id), not a plain id attribute.
inline std::string relationship_id(const XmlAttributes& attributes) {
  std::string id;
  attributes.each([&](std::string_view name, std::string_view value) {
    if (id.empty() && name.find(':') != std::string_view::npos && xml_local_name(name) == "id") id = value;
  });
  return id;
}

// ------------------------------------------------------ relationships ----

struct Relationship {
  std::string type;
  std::string target;  // resolved part name
};

inline std::string rels_name(std::string_view part) {
  const std::size_t slash = part.rfind('/');
  if (slash == std::string_view::npos) return fmt::format("_rels/{}.rels", part);
  return fmt::format("{}/_rels/{}.rels", part.substr(0, slash), part.substr(slash + 1));
}

class RelationshipsHandler : public PartHandler {
 public:
  RelationshipsHandler(std::string_view part, std::unordered_map<std::string, Relationship>& out)
      : source_(part.empty() ? std::string_view("x") : part), out_(out) {}

 private:
  void open(std::string_view local, const XmlAttributes& a) override {
    if (local != "Relationship" || depth() != 2) return;
    if (a.exact("TargetMode") == "External") return;
    if (out_.size() >= kMaxListed) throw std::runtime_error("too many relationships");
    out_[std::string(a.exact("Id"))] = {std::string(a.exact("Type")),
                                        resolve_part_target(source_, a.exact("Target"))};
  }
  void close(std::string_view) override {}

  std::string source_;
  std::unordered_map<std::string, Relationship>& out_;
};

inline std::unordered_map<std::string, Relationship> load_relationships(ZipArchive& archive, std::string_view part) {
  std::unordered_map<std::string, Relationship> out;
  RelationshipsHandler handler(part, out);
  stream_part(archive, rels_name(part), handler);
  return out;
}

inline bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

inline std::string main_part(ZipArchive& archive, std::string_view fallback) {
  for (const auto& [id, rel] : load_relationships(archive, ""))
    if (ends_with(rel.type, "/officeDocument")) return rel.target;
  return std::string(fallback);
}

inline long attribute_number(std::string_view text, long low, long high, long otherwise) {
  long value = 0;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc()) return otherwise;
  return std::clamp(value, low, high);
}

// Lines kept aside within a budget of bytes (the model's tables, which come
// after the paragraphs, or lines that must wait for an enclosing one).
class HeldLines {
 public:
  explicit HeldLines(std::size_t budget) : budget_(budget) {}
  void insert(std::size_t at, std::string line) {
    if (used_ + line.size() > budget_) return;
    used_ += line.size() + 1;
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(std::min(at, lines_.size())), std::move(line));
  }
  void add(std::string line) { insert(lines_.size(), std::move(line)); }
  std::size_t size() const { return lines_.size(); }
  std::vector<std::string> take() {
    used_ = 0;
    return std::move(lines_);
  }
  bool full() const { return used_ >= budget_; }

 private:
  std::size_t budget_;
  std::size_t used_ = 0;
  std::vector<std::string> lines_;
};

// The model's text of a document whose tables follow its paragraphs: the
// paragraphs as they come, the tables' rows held until the end.
class ParagraphsThenTables {
 public:
  explicit ParagraphsThenTables(ReaderOutput& out) : out_(out), tables_(out.text.limit()) {}
  void paragraph(std::string_view line) { out_.text.line(line); }
  void table_row(std::string_view line) { tables_.line(line); }
  void finish() {
    if (tables_.started()) out_.text.line(tables_.text());
  }
  // Nothing more can change the model's text.
  bool full() const { return out_.text.full(); }

 private:
  ReaderOutput& out_;
  BoundedWriter tables_;
};

template <typename F>
bool guarded(const DocumentFile& document, std::string_view label, ReaderOutput& out, F&& reader) {
  const std::filesystem::path& path = document.name();
  try {
    ZipArchive archive(document);
    reader(archive, out);
    return true;
  } catch (const std::exception& e) {
    spdlog::error("{} extraction error for {}: {}", label, platform::path_to_utf8(path), e.what());
    out = ReaderOutput(out.text.limit(), out.content.limit());
    return false;
  }
}

template <typename F>
std::string model_text(ZipArchive& archive, F&& reader) {
  ReaderOutput out(std::numeric_limits<std::size_t>::max(), 0);
  reader(archive, out);
  return out.text.take();
}

}  // namespace kavrel::office
