#include "extract/pdf_reader.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
#include <spdlog/spdlog.h>

#include "common/cancellation.h"
#include "extract/image_io.h"
#include "extract/ocr.h"
#include "extract/text_codec.h"
#include "platform/text_paths.h"

namespace kavrel {
namespace {

constexpr float RENDER_DPI = 150.0f;
constexpr std::size_t PAGE_TEXT_THRESHOLD = 20;
constexpr int JPEG_QUALITY = 95;
// Everything MuPDF allocates for one document (parsed objects, decoded
// pictures, renderings) stays under this, so a forged stream or picture size
// fails the document instead of exhausting memory.
constexpr std::size_t MEMORY_LIMIT = 768u * 1024 * 1024;
constexpr std::size_t STORE_LIMIT = 64u * 1024 * 1024;
// Forms nest forms; deeper than this is not a real document.
constexpr int MAX_FORM_DEPTH = 16;

// malloc with a running total of live bytes, refusing beyond MEMORY_LIMIT.
// Each block is prefixed by its size so that free and realloc can account for it.
struct AllocationBudget {
  std::size_t live = 0;
};
constexpr std::size_t HEADER = alignof(std::max_align_t);

void* budget_malloc(void* user, std::size_t size) {
  auto* budget = static_cast<AllocationBudget*>(user);
  if (size > MEMORY_LIMIT - budget->live) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(size + HEADER));
  if (!block) return nullptr;
  std::memcpy(block, &size, sizeof size);
  budget->live += size;
  return block + HEADER;
}

void budget_free(void* user, void* ptr) {
  if (!ptr) return;
  auto* block = static_cast<unsigned char*>(ptr) - HEADER;
  std::size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  static_cast<AllocationBudget*>(user)->live -= size;
  std::free(block);
}

void* budget_realloc(void* user, void* old, std::size_t size) {
  if (!old) return budget_malloc(user, size);
  auto* budget = static_cast<AllocationBudget*>(user);
  auto* block = static_cast<unsigned char*>(old) - HEADER;
  std::size_t old_size = 0;
  std::memcpy(&old_size, block, sizeof old_size);
  if (size > old_size && size - old_size > MEMORY_LIMIT - budget->live) return nullptr;
  auto* grown = static_cast<unsigned char*>(std::realloc(block, size + HEADER));
  if (!grown) return nullptr;
  std::memcpy(grown, &size, sizeof size);
  budget->live = budget->live - old_size + size;
  return grown + HEADER;
}

void mupdf_error(void*, const char* message) { spdlog::debug("MuPDF error: {}", message); }
void mupdf_warning(void*, const char* message) { spdlog::debug("MuPDF warning: {}", message); }

// One MuPDF context per document, used by the calling thread only.
class MuContext {
 public:
  MuContext() {
    const fz_alloc_context alloc = {&budget_, budget_malloc, budget_realloc, budget_free};
    ctx_ = fz_new_context(&alloc, nullptr, STORE_LIMIT);
    if (!ctx_) throw std::runtime_error("cannot create MuPDF context");
    fz_set_error_callback(ctx_, mupdf_error, nullptr);
    fz_set_warning_callback(ctx_, mupdf_warning, nullptr);
  }
  ~MuContext() { fz_drop_context(ctx_); }
  MuContext(const MuContext&) = delete;
  MuContext& operator=(const MuContext&) = delete;

  fz_context* get() const { return ctx_; }

 private:
  AllocationBudget budget_;
  fz_context* ctx_ = nullptr;
};

// Runs MuPDF calls and turns a MuPDF error into std::runtime_error with its
// message. The work must hold nothing with a destructor: MuPDF reports errors
// by longjmp, which skips destructors.
template <class F>
void guarded(fz_context* ctx, F&& work) {
  char message[512] = {0};
  volatile bool failed = false;
  fz_try(ctx) { work(); }
  fz_catch(ctx) {
    failed = true;
    std::snprintf(message, sizeof message, "%s", fz_caught_message(ctx));
  }
  if (failed) throw std::runtime_error(message);
}

// Handles released with their context; dropping never fails in MuPDF.
template <class T, void (*Drop)(fz_context*, T*)>
class MuHandle {
 public:
  explicit MuHandle(fz_context* ctx) : ctx_(ctx) {}
  ~MuHandle() {
    if (ptr_) Drop(ctx_, ptr_);
  }
  MuHandle(const MuHandle&) = delete;
  MuHandle& operator=(const MuHandle&) = delete;
  T* get() const { return ptr_; }
  T*& slot() { return ptr_; }

 private:
  fz_context* ctx_;
  T* ptr_ = nullptr;
};

using Document = MuHandle<pdf_document, pdf_drop_document>;
using Page = MuHandle<fz_page, fz_drop_page>;
using TextPage = MuHandle<fz_stext_page, fz_drop_stext_page>;
using Pixmap = MuHandle<fz_pixmap, fz_drop_pixmap>;
using Image = MuHandle<fz_image, fz_drop_image>;
using Buffer = MuHandle<fz_buffer, fz_drop_buffer>;

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// The document is read through file, which must outlive doc.
void open_document(fz_context* ctx, const File& file, Document& doc) {
  int needs_password = 0;
  guarded(ctx, [&] {
    fz_stream* stream = fz_open_file_ptr_no_close(ctx, file.get());
    fz_try(ctx) { doc.slot() = pdf_open_document_with_stream(ctx, stream); }
    fz_always(ctx) { fz_drop_stream(ctx, stream); }
    fz_catch(ctx) { fz_rethrow(ctx); }
    needs_password = pdf_needs_password(ctx, doc.get());
  });
  // An empty user password has already been tried by MuPDF; anything else we cannot read.
  if (needs_password) throw std::runtime_error("document is encrypted");
}

bool is_unicode_space(int c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

struct PageText {
  std::string utf8;
  std::vector<int> runes;  // the same text as code points, for counting
};

void append_rune(PageText& text, int rune) {
  char buf[FZ_UTFMAX];
  const int n = fz_runetochar(buf, rune);
  text.utf8.append(buf, n);
  text.runes.push_back(rune);
}

// The page's plain text: every text line with its characters in reading order,
// each line ending in a line feed.
PageText page_text(fz_context* ctx, fz_page* page) {
  TextPage stext(ctx);
  fz_stext_options options{};
  options.flags = FZ_STEXT_PRESERVE_LIGATURES | FZ_STEXT_PRESERVE_WHITESPACE | FZ_STEXT_MEDIABOX_CLIP;
  guarded(ctx, [&] { stext.slot() = fz_new_stext_page_from_page(ctx, page, &options); });
  PageText text;
  for (fz_stext_block* block = stext.get()->first_block; block; block = block->next) {
    if (block->type != FZ_STEXT_BLOCK_TEXT) continue;
    for (fz_stext_line* line = block->u.t.first_line; line; line = line->next) {
      int last = 0;
      for (fz_stext_char* ch = line->first_char; ch; ch = ch->next) {
        append_rune(text, ch->c);
        last = ch->c;
      }
      if (last != 0 && last != '\n') append_rune(text, '\n');
    }
  }
  return text;
}

std::size_t stripped_length(const std::vector<int>& runes) {
  std::size_t first = 0;
  std::size_t last = runes.size();
  while (first < last && is_unicode_space(runes[first])) ++first;
  while (last > first && is_unicode_space(runes[last - 1])) --last;
  return last - first;
}

std::size_t code_points(const std::string& utf8) {
  std::size_t count = 0;
  for (unsigned char c : utf8) count += (c & 0xC0) != 0x80;
  return count;
}

// The page drawn at 150 dpi as packed RGB without alpha.
RgbImage render_page(fz_context* ctx, fz_page* page) {
  const fz_matrix ctm = fz_scale(RENDER_DPI / 72.0f, RENDER_DPI / 72.0f);
  fz_irect box{};
  guarded(ctx, [&] { box = fz_round_rect(fz_transform_rect(fz_bound_page(ctx, page), ctm)); });
  const auto pixels = static_cast<std::uint64_t>(std::max(0, box.x1 - box.x0)) *
                      static_cast<std::uint64_t>(std::max(0, box.y1 - box.y0));
  if (pixels > MAX_DECODED_PIXELS) {
    throw std::runtime_error("page of " + std::to_string(box.x1 - box.x0) + "x" +
                             std::to_string(box.y1 - box.y0) + " pixels is too large to render");
  }
  Pixmap pix(ctx);
  guarded(ctx, [&] { pix.slot() = fz_new_pixmap_from_page(ctx, page, ctm, fz_device_rgb(ctx), 0); });
  RgbImage image;
  image.width = fz_pixmap_width(ctx, pix.get());
  image.height = fz_pixmap_height(ctx, pix.get());
  const int n = fz_pixmap_components(ctx, pix.get());
  const std::ptrdiff_t stride = fz_pixmap_stride(ctx, pix.get());
  if (n != 3) throw std::runtime_error("unexpected pixmap with " + std::to_string(n) + " components");
  const unsigned char* samples = fz_pixmap_samples(ctx, pix.get());
  const std::size_t row = static_cast<std::size_t>(image.width) * 3;
  image.pixels.resize(row * image.height);
  for (int y = 0; y < image.height; ++y) {
    std::memcpy(image.pixels.data() + row * y, samples + stride * y, row);
  }
  return image;
}

// The OCR text of a page without selectable text; throws when rendering or
// OCR fails.
std::string ocr_page(fz_context* ctx, fz_page* page, int number) {
  spdlog::debug("Page {} has no selectable text, using OCR", number);
  return _ocr_image(render_page(ctx, page));
}

// Past the document's deadline: the pages read so far are what the reading gives.
bool past_deadline() {
  const auto deadline = ocr_deadline();
  return deadline && std::chrono::steady_clock::now() >= *deadline;
}

void extract_pages(const DocumentFile& document_file, ReaderOutput& out, std::size_t max_ocr_pages,
                   std::size_t max_chars, PageProgress& progress, const PageListener& on_page) {
  const File file = document_file.stream();
  MuContext mu;
  fz_context* ctx = mu.get();
  Document doc(ctx);
  open_document(ctx, file, doc);
  fz_document* document = &doc.get()->super;
  int page_count = 0;
  guarded(ctx, [&] { page_count = fz_count_pages(ctx, document); });
  progress.count = static_cast<std::size_t>(std::max(0, page_count));
  progress.ocr_cap = max_ocr_pages;
  std::size_t total = 0;  // of the model's chunks, separators not counted
  std::size_t ocr_pages = 0;
  for (int index = 0; index < page_count; ++index) {
    if (cancellation_requested()) return;  // the caller throws the partial text away
    if (past_deadline()) {
      progress.out_of_time = true;
      break;
    }
    const bool model_open = total < max_chars;
    if (!model_open && out.content.full()) {
      spdlog::debug("Reached {}-char budget after page {}; stopping extraction early ({} page(s) skipped)",
                    max_chars, index, page_count - index);
      break;
    }
    const int number = index + 1;
    Page page(ctx);
    guarded(ctx, [&] { page.slot() = fz_load_page(ctx, document, index); });
    const PageText text = page_text(ctx, page.get());
    std::string chunk;
    if (stripped_length(text.runes) > PAGE_TEXT_THRESHOLD) {
      chunk = fmt::format("[Page {}]\n{}", number, text.utf8);
      out.content.line(text.utf8, "\n\n");
    } else if (ocr_pages >= max_ocr_pages) {
      // Blank or scanned pages past the limit are passed over: each costs
      // seconds of OCR and most of them are blank.
      if (ocr_pages++ == max_ocr_pages)
        spdlog::debug("OCR limit of {} pages reached; later pages without selectable text are skipped",
                      max_ocr_pages);
      ++progress.past_ocr_cap;
    } else {
      ++ocr_pages;
      try {
        const std::string ocr = ocr_page(ctx, page.get(), number);
        if (ocr.empty()) {
          chunk = fmt::format("[Page {}]\n[No text extracted after OCR]", number);
        } else {
          chunk = fmt::format("[Page {} (OCR)]\n{}", number, ocr);
          out.content.line(ocr, "\n\n");
        }
      } catch (const std::exception& e) {
        // A page cut short by the deadline is not read; it is no error of the page's.
        if (past_deadline()) {
          progress.out_of_time = true;
          break;
        }
        spdlog::debug("OCR fallback failed for page {}: {}", number, e.what());
        chunk = fmt::format("[Page {}]\n[OCR error: {}]", number, e.what());
      }
    }
    if (model_open && !chunk.empty()) {
      total += code_points(chunk);
      out.text.line(chunk, "\n\n");
    }
    progress.read = static_cast<std::size_t>(number);
    if (on_page) on_page(out, progress);
  }
}

// The first picture XObject reachable from a resource dictionary, looking into
// forms in their listed order; nullptr when there is none.
pdf_obj* first_image(fz_context* ctx, pdf_obj* resources, int depth) {
  if (!resources || depth > MAX_FORM_DEPTH) return nullptr;
  pdf_obj* xobjects = pdf_dict_get(ctx, resources, PDF_NAME(XObject));
  const int count = pdf_dict_len(ctx, xobjects);
  for (int i = 0; i < count; ++i) {
    pdf_obj* xobject = pdf_dict_get_val(ctx, xobjects, i);
    if (!pdf_is_dict(ctx, xobject)) continue;
    pdf_obj* subtype = pdf_dict_get(ctx, xobject, PDF_NAME(Subtype));
    if (pdf_name_eq(ctx, subtype, PDF_NAME(Image))) return xobject;
    if (pdf_name_eq(ctx, subtype, PDF_NAME(Form)) && !pdf_mark_obj(ctx, xobject)) {
      pdf_obj* found = first_image(ctx, pdf_dict_get(ctx, xobject, PDF_NAME(Resources)), depth + 1);
      pdf_unmark_obj(ctx, xobject);
      if (found) return found;
    }
  }
  return nullptr;
}

// MuPDF's names for the stored forms of a picture.
const char* image_format_name(int type) {
  switch (type) {
    case FZ_IMAGE_BMP:
      return "bmp";
    case FZ_IMAGE_GIF:
      return "gif";
    case FZ_IMAGE_JPEG:
      return "jpeg";
    case FZ_IMAGE_JPX:
      return "jpx";
    case FZ_IMAGE_JXR:
      return "jxr";
    case FZ_IMAGE_PNG:
      return "png";
    case FZ_IMAGE_PNM:
      return "pnm";
    case FZ_IMAGE_TIFF:
      return "tiff";
    default:
      return nullptr;
  }
}

// A picture's bytes as stored when they form a picture file on their own
// (JPEG, JPEG 2000, ...); filter-only encodings (Flate, CCITT, JBIG2, raw)
// are decoded and written as PNG.
PdfPicture stored_picture(fz_context* ctx, pdf_document* doc, pdf_obj* xobject) {
  Image image(ctx);
  guarded(ctx, [&] { image.slot() = pdf_load_image(ctx, doc, xobject); });
  fz_compressed_buffer* compressed = fz_compressed_image_buffer(ctx, image.get());
  const char* format =
      compressed && compressed->buffer ? image_format_name(compressed->params.type) : nullptr;
  if (format) {
    unsigned char* data = nullptr;
    const std::size_t size = fz_buffer_storage(ctx, compressed->buffer, &data);
    return {std::string(reinterpret_cast<const char*>(data), size), format};
  }
  Buffer png(ctx);
  guarded(ctx,
          [&] { png.slot() = fz_new_buffer_from_image_as_png(ctx, image.get(), fz_default_color_params); });
  unsigned char* data = nullptr;
  const std::size_t size = fz_buffer_storage(ctx, png.get(), &data);
  return {std::string(reinterpret_cast<const char*>(data), size), "png"};
}

}  // namespace

bool _read_pdf(const DocumentFile& document, ReaderOutput& out, std::size_t max_ocr_pages,
               PageProgress* progress, const PageListener& on_page) {
  const std::filesystem::path& path = document.name();
  PageProgress own;
  try {
    extract_pages(document, out, max_ocr_pages, out.text.limit(), progress ? *progress : own, on_page);
    return true;
  } catch (const std::exception& e) {
    spdlog::error("PDF extraction error for {}: {}", platform::path_to_utf8(path), e.what());
    out = ReaderOutput(out.text.limit(), out.content.limit());
    return false;
  }
}

std::string _extract_pdf(const std::filesystem::path& path, std::size_t max_chars) {
  // The last page read may overshoot the budget; the caller cuts.
  ReaderOutput out(std::numeric_limits<std::size_t>::max(), 0);
  PageProgress progress;
  try {
    extract_pages(path, out, DEFAULT_MAX_OCR_PAGES, max_chars, progress, {});
  } catch (const std::exception& e) {
    spdlog::error("PDF extraction error for {}: {}", platform::path_to_utf8(path), e.what());
    return "";
  }
  return out.text.take();
}

PdfPicture pdf_first_page_picture(const DocumentFile& document) {
  const File file = document.stream();
  MuContext mu;
  fz_context* ctx = mu.get();
  Document doc(ctx);
  open_document(ctx, file, doc);
  int page_count = 0;
  pdf_obj* xobject = nullptr;
  guarded(ctx, [&] {
    page_count = pdf_count_pages(ctx, doc.get());
    if (page_count > 0) {
      pdf_obj* page_obj = pdf_lookup_page_obj(ctx, doc.get(), 0);
      xobject = first_image(ctx, pdf_dict_get_inheritable(ctx, page_obj, PDF_NAME(Resources)), 0);
    }
  });
  if (page_count <= 0) throw std::runtime_error("document has no pages");
  if (xobject) return stored_picture(ctx, doc.get(), xobject);

  Page page(ctx);
  guarded(ctx, [&] { page.slot() = fz_load_page(ctx, &doc.get()->super, 0); });
  return {encode_jpeg(render_page(ctx, page.get()), JPEG_QUALITY), "jpeg"};
}

}  // namespace kavrel
