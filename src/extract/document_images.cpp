/*
 * Picks one picture out of a PDF, DOCX, PPTX or ODT document and hands it back in memory or as a
 * temporary file. Both ways go through picture_by_label(), which asks the PDF reader or searches
 * the zip archive under the format's media folder. document_picture() derives the label from the
 * file name and returns the bytes; the _extract_image functions fix the label and let
 * picture_file() write the bytes out through TempPictureFile. Exceptions from the helpers end in
 * those two functions, which log them and return nullopt.
 */
#include "extract/document_images.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/text.h"
#include "extract/pdf_reader.h"
#include "extract/zip_archive.h"
#include "platform/text_paths.h"

namespace kavrel {
namespace {

// Compared with a suffix already in lower case, so a new entry must be lower case and begin with
// its dot.
constexpr std::array<std::string_view, 7> kPictureExtensions = {".jpg", ".jpeg", ".png", ".gif",
                                                                ".bmp", ".tiff", ".webp"};

// A new file in the system temporary directory, created exclusively
// (O_EXCL) with a unique name and mode 0600; removed again unless commit()
// is called.
class TempPictureFile {
 public:
  explicit TempPictureFile(std::string_view suffix) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kavrel-picture-XXXXXX").string();
    pattern += suffix;
    // The mask denies group and others from the moment of creation. It belongs to the whole
    // process, so it is put back right after the call.
    const mode_t old_mask = ::umask(077);
    // mkstemps needs the length of what follows the X's (4 for ".jpg") and writes the name it
    // chose into pattern, which is why path_ is set from pattern afterwards.
    const int fd = ::mkstemps(pattern.data(), static_cast<int>(suffix.size()));
    ::umask(old_mask);
    if (fd < 0)
      throw std::runtime_error(fmt::format("cannot create a temporary file: {}", std::strerror(errno)));
    path_ = pattern;
    ::fchmod(fd, 0600);
    file_ = ::fdopen(fd, "wb");
    if (!file_) {
      ::close(fd);
      // The destructor does not run when the constructor throws, so the file has to be removed
      // here.
      discard();
      throw std::runtime_error("cannot open the temporary file");
    }
  }
  ~TempPictureFile() {
    if (file_) std::fclose(file_);
    if (!committed_) discard();
  }
  TempPictureFile(const TempPictureFile&) = delete;
  TempPictureFile& operator=(const TempPictureFile&) = delete;

  std::FILE* stream() { return file_; }
  std::filesystem::path commit() {
    const int rc = std::fclose(file_);
    // Cleared before the result is looked at, so that the destructor cannot close the stream
    // twice. Buffered bytes may fail to reach the disk as late as fclose; committed_ then stays
    // false and the destructor removes the file.
    file_ = nullptr;
    if (rc != 0) throw std::runtime_error("cannot write the temporary file");
    committed_ = true;
    return path_;
  }

 private:
  void discard() {
    // The error_code overload does not throw on a failed removal, which matters because the
    // destructor calls this.
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  std::filesystem::path path_;
  std::FILE* file_ = nullptr;
  bool committed_ = false;
};

// The suffix of an entry name from its last dot, as written; "" when none.
std::string entry_suffix(std::string_view name) {
  // The directory part goes first, so that a dot in a folder name is not taken for a suffix:
  // "word/media/image1.PNG" gives ".PNG", while "a.b/c" and a bare ".png" give "".
  const std::size_t slash = name.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  return std::string(base.substr(dot));
}

// The largest picture under prefix, with its suffix as written.
std::optional<DocumentPicture> picture_from_zip(const DocumentFile& document, std::string_view prefix) {
  ZipArchive archive(document);
  const ZipArchive::Entry* best = nullptr;
  for (const auto& entry : archive.entries()) {
    if (entry.name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string suffix = ascii_lower(entry_suffix(entry.name));
    if (std::find(kPictureExtensions.begin(), kPictureExtensions.end(), suffix) == kPictureExtensions.end())
      continue;
    if (!best || entry.size > best->size) best = &entry;
  }
  if (!best) return std::nullopt;
  return DocumentPicture{archive.read(*best), entry_suffix(best->name)};
}

DocumentPicture picture_from_pdf(const DocumentFile& document) {
  PdfPicture picture = pdf_first_page_picture(document);
  std::string suffix = ".jpg";
  if (picture.format != "jpeg" && picture.format != "jpg") {
    // The format name becomes part of a file name: letters and digits only.
    std::string format;
    for (const char c : picture.format)
      if (std::isalnum(static_cast<unsigned char>(c))) format += c;
    if (format.empty()) throw std::runtime_error(fmt::format("unusable picture format '{}'", picture.format));
    // A format "x-1" would give ".x1".
    suffix = "." + format;
  }
  return {std::move(picture.bytes), suffix};
}

std::optional<DocumentPicture> picture_by_label(const DocumentFile& document, std::string_view label) {
  if (label == "PDF") return picture_from_pdf(document);
  if (label == "DOCX") return picture_from_zip(document, "word/media/");
  if (label == "PPTX") return picture_from_zip(document, "ppt/media/");
  // Any label but the three above lands here; the callers pass "ODT".
  return picture_from_zip(document, "Pictures/");
}

std::optional<std::filesystem::path> picture_file(const DocumentFile& document, std::string_view label) {
  try {
    const auto picture = picture_by_label(document, label);
    if (!picture) return std::nullopt;
    // Created only once there is a picture, so a document without one leaves no file. If the write
    // or commit() throws, out is destroyed before the handler below runs, and the file goes with
    // it.
    TempPictureFile out(picture->suffix);
    if (std::fwrite(picture->bytes.data(), 1, picture->bytes.size(), out.stream()) != picture->bytes.size())
      throw std::runtime_error("cannot write the temporary file");
    return out.commit();
  } catch (const std::exception& e) {
    spdlog::error("Failed to extract image from {} {}: {}", label, platform::path_to_utf8(document.name()), e.what());
    return std::nullopt;
  }
}

}  // namespace

std::optional<DocumentPicture> document_picture(const DocumentFile& document) {
  // The format is judged by the name alone, in any case; a file called just ".pdf" has no suffix
  // here and gives nullopt.
  const std::string suffix = ascii_lower(entry_suffix(platform::path_to_utf8(document.name().filename())));
  std::string_view label;
  if (suffix == ".pdf") label = "PDF";
  else if (suffix == ".docx") label = "DOCX";
  else if (suffix == ".pptx") label = "PPTX";
  else if (suffix == ".odt") label = "ODT";
  else return std::nullopt;
  try {
    return picture_by_label(document, label);
  } catch (const std::exception& e) {
    spdlog::error("Failed to extract image from {} {}: {}", label, platform::path_to_utf8(document.name()), e.what());
    return std::nullopt;
  }
}

std::optional<std::filesystem::path> _extract_image_from_pdf(const DocumentFile& document) {
  return picture_file(document, "PDF");
}

std::optional<std::filesystem::path> _extract_image_from_docx(const DocumentFile& document) {
  return picture_file(document, "DOCX");
}

std::optional<std::filesystem::path> _extract_image_from_pptx(const DocumentFile& document) {
  return picture_file(document, "PPTX");
}

std::optional<std::filesystem::path> _extract_image_from_odt(const DocumentFile& document) {
  return picture_file(document, "ODT");
}

}  // namespace kavrel
