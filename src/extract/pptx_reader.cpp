// The PPTX reader: each slide's text and its notes.
#include "extract/office_readers.h"

#include "extract/office_parts.h"

namespace kavrel {
namespace {

using namespace office;

class PresentationHandler : public PartHandler {
 public:
  std::vector<std::string> slide_ids;

 private:
  void open(std::string_view local, const XmlAttributes& a) override {
    // The root counts as depth 1, so a slide entry sits at depth 3: presentation, sldIdLst, sldId.
    // The ids are kept in document order, which read_pptx turns into the slide numbers.
    if (local == "sldId" && depth() == 3 && up(1) == "sldIdLst") {
      // The list is bounded before it grows; one entry past kMaxListed fails the whole read
      // instead of dropping slides.
      if (slide_ids.size() >= kMaxListed) throw std::runtime_error("too many slides");
      slide_ids.push_back(relationship_id(a));
    }
  }
  void close(std::string_view) override {}
  void text(std::string_view) override {}
};

// Lines of one slide: for each top-level shape with a text frame, each
// paragraph's runs joined with a space. The "[Slide n]" header is written
// with the first line, so a slide without text leaves nothing.
class SlideHandler : public PartHandler {
 public:
  SlideHandler(ReaderOutput& out, std::size_t number)
      : out_(out), number_(number), paragraph_(capture_bytes(out.widest())) {}
  // Public because read_pptx also sends the notes through it after the slide is parsed. A slide
  // with notes but no shape text therefore still gets its header.
  void line(std::string_view text) {
    if (!started_) {
      const std::string header = fmt::format("[Slide {}]", number_);
      out_.text.line(header, "\n\n");
      out_.content.line(header, "\n\n");
      started_ = true;
    }
    out_.text.line(text);
    out_.content.line(text);
  }

 private:
  // sld/cSld/spTree/sp/txBody/p/r/t
  bool shape_paragraph(std::size_t k) const {
    return depth() - k == 6 && up(k) == "p" && up(k + 1) == "txBody" && up(k + 2) == "sp" &&
           up(k + 3) == "spTree";
  }
  void open(std::string_view local, const XmlAttributes&) override {
    if (local == "p" && shape_paragraph(0)) {
      paragraph_.clear();
      runs_ = 0;
    } else if (local == "r" && shape_paragraph(1)) {
      // The space goes in before the second and later runs, so runs "Q3" and "results" give "Q3
      // results". Capture drops it while nothing but white space has come.
      if (runs_++ > 0) paragraph_.add(" ");
      first_t_ = true;
    } else if (local == "t" && up(1) == "r" && shape_paragraph(2)) {
      // A run's first t is taken and a later one in the same run is ignored.
      taking_ = first_t_;
      first_t_ = false;
    }
  }
  void text(std::string_view data) override {
    if (taking_ && up(0) == "t") paragraph_.add(data);
  }
  void close(std::string_view local) override {
    if (local == "t") taking_ = false;
    if (local == "p" && shape_paragraph(0)) {
      const std::string_view text = paragraph_.stripped();
      if (!text.empty()) line(text);
      // Checked after each paragraph, so a slide is abandoned as soon as both budgets are used up.
      if (out_.full()) stop();
    }
  }

  ReaderOutput& out_;
  std::size_t number_;
  Capture paragraph_;
  std::size_t runs_ = 0;
  bool first_t_ = false, taking_ = false;
  bool started_ = false;
};

// The text of a notes page: the body placeholder's paragraphs joined with
// line feeds (runs and fields, line breaks as line feeds).
class NotesHandler : public PartHandler {
 public:
  explicit NotesHandler(std::size_t cap) : notes_(cap) {}
  std::string_view notes() const { return notes_.stripped(); }

 private:
  // notes/cSld/spTree/sp at depth 4
  void open(std::string_view local, const XmlAttributes& a) override {
    const std::size_t d = depth();
    if (local == "sp" && d == 4 && up(1) == "spTree") {
      // Each shape starts as not the body until its placeholder says otherwise. The ph element
      // lies in nvSpPr, ahead of txBody, so the answer is known before the first paragraph opens.
      body_ = false;
      paragraphs_ = 0;
    } else if (local == "ph" && d == 7 && up(1) == "nvPr" && up(2) == "nvSpPr") {
      body_ = a.exact("type") == "body";
    } else if (body_ && local == "p" && d == 6 && up(1) == "txBody") {
      // The line feed separates paragraphs, so none follows the last one. Leading empty paragraphs
      // leave nothing, as Capture skips white space at the start.
      if (paragraphs_++ > 0) notes_.add("\n");
    } else if (body_ && d == 7 && up(1) == "p" && local == "br") {
      notes_.add("\n");
    } else if (body_ && d == 7 && up(1) == "p" && (local == "r" || local == "fld")) {
      first_t_ = true;
    } else if (body_ && d == 8 && local == "t") {
      taking_ = first_t_;
      first_t_ = false;
    }
  }
  void text(std::string_view data) override {
    if (taking_ && up(0) == "t") notes_.add(data);
  }
  void close(std::string_view local) override {
    if (local == "t") taking_ = false;
    // The first body shape ends the parse; later shapes are not looked at.
    if (local == "sp" && depth() == 4 && body_) stop();
  }

  Capture notes_;
  bool body_ = false;
  std::size_t paragraphs_ = 0;
  bool first_t_ = false, taking_ = false;
};

}  // namespace

void read_pptx(ZipArchive& archive, ReaderOutput& out) {
  const std::string part = main_part(archive, "ppt/presentation.xml");
  PresentationHandler presentation;
  require_part(archive, part, presentation);
  const auto relationships = load_relationships(archive, part);
  std::size_t number = 0;
  for (const auto& id : presentation.slide_ids) {
    // Counted before anything can be skipped, so numbers follow the position in the presentation:
    // if slide 2 has no text or notes, the headers read 1 and 3.
    ++number;
    const auto rel = relationships.find(id);
    if (rel == relationships.end()) throw std::runtime_error("slide without a part");
    if (out.full()) break;
    SlideHandler slide(out, number);
    require_part(archive, rel->second.target, slide);
    // Notes hang off the slide's own relationships, not the presentation's. They are read after
    // the slide, so their line follows its text, and the loop ends at the first notes part.
    for (const auto& [rid, slide_rel] : load_relationships(archive, rel->second.target)) {
      if (!ends_with(slide_rel.type, "/notesSlide")) continue;
      NotesHandler notes(capture_bytes(out.widest()));
      require_part(archive, slide_rel.target, notes);
      if (!notes.notes().empty()) slide.line(fmt::format("[Notes] {}", notes.notes()));
      break;
    }
  }
}

bool _read_pptx(const DocumentFile& document, ReaderOutput& out) {
  return guarded(document, "PPTX", out, read_pptx);
}

std::string pptx_to_text(ZipArchive& archive) { return model_text(archive, read_pptx); }

std::string _extract_pptx(const std::filesystem::path& path) {
  // A content budget of 0 is full from the start, so full() depends on the unlimited text budget
  // alone.
  ReaderOutput out(std::numeric_limits<std::size_t>::max(), 0);
  _read_pptx(path, out);
  return out.text.take();
}

}  // namespace kavrel
