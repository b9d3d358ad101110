#pragma once
// Pictures and PDFs made on the fly for the OCR and PDF tests: text drawn by
// libvips, documents written by MuPDF.

#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "extract/ocr.h"

namespace kavrel::test {

// Black text on white, drawn with DejaVu Sans; lines separated by "\n".
RgbImage text_picture(const std::string& text, int dpi = 200, int margin = 48);
// Deterministic coloured noise in square cells: a picture with nothing to read.
RgbImage noise_picture(int width, int height, int cell, unsigned seed);
// Written in the format the suffix names (.png, .jpg, .gif, .webp, .tif, .avif, ...);
// with page_height, the picture is a strip of frames of that height (an animation).
void save_picture(const RgbImage& image, const std::filesystem::path& path, int page_height = 0);
// A fully transparent black RGBA PNG.
void save_clear_png(const std::filesystem::path& path, int width, int height);
std::string jpeg_bytes(const RgbImage& image);

struct PdfPageSpec {
  std::vector<std::string> lines;         // Helvetica 11 pt from the top of a Letter page
  std::string jpeg;                       // a picture kept as its JPEG bytes (DCTDecode)
  std::optional<RgbImage> flate_picture;  // a picture kept as Flate-compressed samples
  float width = 612;                      // page size in points
  float height = 792;
};
enum class PdfLock { none, user_password, owner_password_only };
void write_pdf(const std::filesystem::path& path, const std::vector<PdfPageSpec>& pages,
               PdfLock lock = PdfLock::none);

// Sends spdlog's default logger, at debug level, into a string for the object's life.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string text() const;

 private:
  std::shared_ptr<std::ostringstream> stream_;
  std::shared_ptr<spdlog::logger> previous_;
};

// A scratch directory removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::filesystem::path operator/(const std::string& name) const { return root_ / name; }

 private:
  std::filesystem::path root_;
};

}  // namespace kavrel::test
