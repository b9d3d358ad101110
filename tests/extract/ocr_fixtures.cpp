/*
 * Draws test pictures with libvips, writes PDFs with MuPDF, and supplies a log capture and a
 * scratch folder. RgbImage, tightly packed three-byte pixels, is the common currency: text_picture
 * and noise_picture produce it, save_picture and jpeg_bytes encode it, and write_pdf embeds either
 * its samples or a ready JPEG. The functions that use libvips start it through ensure_vips first.
 * Failures of either library surface as C++ exceptions, which for MuPDF means leaving its own
 * error handling before throwing.
 */
#include "extract/ocr_fixtures.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <vips/vips8>

namespace kavrel::test {
namespace {

// The static runs VIPS_INIT once, on the first call, and keeps the outcome, so after a failed
// start each later call throws again without retrying.
void ensure_vips() {
  static const bool started = VIPS_INIT("kavrel-tests") == 0;
  if (!started) throw std::runtime_error("libvips failed to start");
}

// libvips borrows the pixel memory here instead of copying it, and copy() only changes the header.
// The RgbImage must therefore outlive the returned VImage and whatever is computed from it.
vips::VImage to_vips(const RgbImage& image) {
  ensure_vips();
  return vips::VImage::new_from_memory(const_cast<std::uint8_t*>(image.pixels.data()), image.pixels.size(),
                                       image.width, image.height, 3, VIPS_FORMAT_UCHAR)
      .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Expects three bands of 8-bit samples, so that the buffer holds width * height * 3 bytes.
// write_to_memory hands over a GLib allocation, hence g_free once the bytes are copied.
RgbImage from_vips(const vips::VImage& image) {
  RgbImage out;
  out.width = image.width();
  out.height = image.height();
  size_t size = 0;
  void* data = image.write_to_memory(&size);
  out.pixels.assign(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
  g_free(data);
  return out;
}

// Parentheses delimit a PDF literal string and the backslash escapes, so each gets a backslash in
// front: f(x) becomes f\(x\).
std::string pdf_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

RgbImage text_picture(const std::string& text, int dpi, int margin) {
  ensure_vips();
  // libvips reads the text as Pango markup, so a literal ampersand or angle bracket has to be
  // escaped by the caller.
  vips::VImage ink = vips::VImage::text(
      text.c_str(), vips::VImage::option()->set("font", "DejaVu Sans 12")->set("dpi", dpi));
  // The text mask has ink at 255 on 0; subtracting it from 255 turns that into black on white. The
  // arithmetic widens the sample format, so it is cast back to bytes.
  vips::VImage page = (255 - ink).cast(VIPS_FORMAT_UCHAR);
  page = page.embed(margin, margin, page.width() + 2 * margin, page.height() + 2 * margin,
                    vips::VImage::option()->set("extend", VIPS_EXTEND_WHITE));
  return from_vips(vips::VImage::bandjoin(std::vector<vips::VImage>{page, page, page}));
}

// cell must be above zero. The cell counts round up to cover a partial last cell: width 100 with
// cell 32 gives 131 / 32 = 4 columns, the last one 4 pixels wide.
RgbImage noise_picture(int width, int height, int cell, unsigned seed) {
  const int columns = (width + cell - 1) / cell;
  const int rows = (height + cell - 1) / cell;
  std::vector<std::uint8_t> cells(static_cast<size_t>(columns) * rows * 3);
  unsigned state = seed;
  for (auto& c : cells) {
    state = state * 1664525u + 1013904223u;
    // Takes the top byte because the low bits of such a generator repeat after short periods. The
    // unsigned overflow above is well defined, so a seed always gives the same cells.
    c = static_cast<std::uint8_t>(state >> 24);
  }
  RgbImage image{width, height, {}};
  image.pixels.reserve(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c) image.pixels.push_back(cells[((y / cell) * columns + x / cell) * 3 + c]);
  return image;
}

void save_picture(const RgbImage& image, const std::filesystem::path& path, int page_height) {
  vips::VImage out = to_vips(image);
  // A strip 300 pixels high with page_height 100 is saved as three frames, so the height should be
  // a multiple of page_height.
  if (page_height > 0) out.set("page-height", page_height);
  out.write_to_file(path.c_str());
}

void save_clear_png(const std::filesystem::path& path, int width, int height) {
  ensure_vips();
  // Zero in all four bands makes the alpha zero too, which is what renders the picture
  // transparent.
  vips::VImage::black(width, height, vips::VImage::option()->set("bands", 4))
      .cast(VIPS_FORMAT_UCHAR)
      .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
      .write_to_file(path.c_str());
}

std::string jpeg_bytes(const RgbImage& image) {
  void* data = nullptr;
  size_t size = 0;
  to_vips(image).write_to_buffer(".jpg", &data, &size);
  std::string bytes(static_cast<const char*>(data), size);
  g_free(data);
  return bytes;
}

void write_pdf(const std::filesystem::path& path, const std::vector<PdfPageSpec>& pages, PdfLock lock) {
  fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
  if (!ctx) throw std::runtime_error("no MuPDF context");
  // MuPDF's fz_try is built on setjmp. doc and failed change inside it and are read after a
  // possible jump, so without volatile their values could be lost.
  pdf_document* volatile doc = nullptr;
  const std::string filename = path.string();
  volatile bool failed = false;
  fz_try(ctx) {
    doc = pdf_create_document(ctx);
    fz_font* font = fz_new_base14_font(ctx, "Helvetica");
    pdf_obj* font_ref = pdf_add_simple_font(ctx, doc, font, PDF_SIMPLE_ENCODING_LATIN);
    fz_drop_font(ctx, font);
    for (const PdfPageSpec& spec : pages) {
      pdf_obj* resources = pdf_new_dict(ctx, doc, 2);
      pdf_dict_putp(ctx, resources, "Font/F1", font_ref);
      fz_buffer* contents = fz_new_buffer(ctx, 1024);
      if (!spec.lines.empty()) {
        // The first baseline lies 52 points below the page top, at 740 on a 792-point page, and
        // each T* moves down 14 points, to 726, 712 and so on.
        fz_append_printf(ctx, contents, "BT /F1 11 Tf 14 TL 72 %g Td\n", spec.height - 52);
        for (const std::string& line : spec.lines) {
          fz_append_printf(ctx, contents, "(%s) Tj T*\n", pdf_escape(line).c_str());
        }
        fz_append_string(ctx, contents, "ET\n");
      }
      fz_image* image = nullptr;
      // A JPEG takes precedence: flate_picture is used only when jpeg is empty.
      if (!spec.jpeg.empty()) {
        fz_buffer* bytes = fz_new_buffer_from_copied_data(
            ctx, reinterpret_cast<const unsigned char*>(spec.jpeg.data()), spec.jpeg.size());
        image = fz_new_image_from_buffer(ctx, bytes);
        fz_drop_buffer(ctx, bytes);
      } else if (spec.flate_picture) {
        const RgbImage& picture = *spec.flate_picture;
        fz_pixmap* pix = fz_new_pixmap(ctx, fz_device_rgb(ctx), picture.width, picture.height, nullptr, 0);
        unsigned char* samples = fz_pixmap_samples(ctx, pix);
        // Rows are copied one at a time because the pixmap's stride is MuPDF's choice, while the
        // source rows are packed.
        const std::ptrdiff_t stride = fz_pixmap_stride(ctx, pix);
        for (int y = 0; y < picture.height; ++y) {
          std::memcpy(samples + stride * y,
                      picture.pixels.data() + static_cast<size_t>(y) * picture.width * 3,
                      static_cast<size_t>(picture.width) * 3);
        }
        image = fz_new_image_from_pixmap(ctx, pix, nullptr);
        fz_drop_pixmap(ctx, pix);
      }
      if (image) {
        pdf_obj* image_ref = pdf_add_image(ctx, doc, image);
        // The _drop variant gives up our reference to image_ref along with storing it, so it needs
        // no separate drop.
        pdf_dict_putp_drop(ctx, resources, "XObject/Im0", image_ref);
        // Full text width, keeping the picture's proportions, below the top margin.
        const float width = 468.0f;
        // A 1000 by 500 picture becomes 468 by 234 points; on a 792-point page its lower edge sits
        // at 792 - 72 - 234 = 486.
        const float height = width * image->h / image->w;
        fz_append_printf(ctx, contents, "q %g 0 0 %g 72 %g cm /Im0 Do Q\n", width, height,
                         spec.height - 72 - height);
        fz_drop_image(ctx, image);
      }
      pdf_obj* page =
          pdf_add_page(ctx, doc, fz_make_rect(0, 0, spec.width, spec.height), 0, resources, contents);
      pdf_insert_page(ctx, doc, -1, page);
      pdf_drop_obj(ctx, page);
      pdf_drop_obj(ctx, resources);
      fz_drop_buffer(ctx, contents);
    }
    pdf_write_options options = pdf_default_write_options;
    options.do_compress_images = 1;  // pictures as Flate-compressed samples, not raw
    if (lock != PdfLock::none) {
      options.do_encrypt = PDF_ENCRYPT_AES_256;
      // All permission bits are set, so the two locks differ only in the user password.
      options.permissions = -1;
      std::strcpy(options.opwd_utf8, "owner-secret");
      std::strcpy(options.upwd_utf8, lock == PdfLock::user_password ? "user-secret" : "");
    }
    pdf_save_document(ctx, doc, filename.c_str(), &options);
  }
  fz_always(ctx) { pdf_drop_document(ctx, doc); }
  // Only notes the failure, so that the context is dropped before the C++ exception leaves the
  // function.
  fz_catch(ctx) { failed = true; }
  fz_drop_context(ctx);
  if (failed) throw std::runtime_error("could not write test PDF " + filename);
}

// The sink keeps a reference to the stream, which stream_ owns, so the stream must outlive logging
// through this logger. Lines read like "warning - message". Nested captures have to end in reverse
// order, as each one restores the logger it found.
LogCapture::LogCapture()
    : stream_(std::make_shared<std::ostringstream>()), previous_(spdlog::default_logger()) {
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*stream_);
  sink->set_pattern("%l - %v");
  auto logger = std::make_shared<spdlog::logger>("capture", sink);
  logger->set_level(spdlog::level::debug);
  spdlog::set_default_logger(logger);
}

LogCapture::~LogCapture() { spdlog::set_default_logger(previous_); }

std::string LogCapture::text() const { return stream_->str(); }

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kavrel-ocr-XXXXXX").string();
  // mkdtemp creates the folder and overwrites the X's in place, so pattern must be writable and
  // holds the real name only afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(root_, ec);
}

}  // namespace kavrel::test
