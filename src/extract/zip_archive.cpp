/*
 * Reads entries out of a ZIP file or a memory buffer through libzip. Both ways of opening end in
 * load_directory, which copies the directory into entries_ and builds two name maps that hold
 * positions in it. read, stream and copy_to all go through inflate, the one place where data is
 * decompressed and both size limits are enforced. The total counts the bytes inflated over the
 * life of the object, so reading an entry twice counts twice. resolve_part_target stands apart and
 * works on names alone.
 */
#include "extract/zip_archive.h"
#include "platform/text_paths.h"

#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace kavrel {
namespace {

std::string fold(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

}  // namespace

void ZipArchive::Closer::operator()(zip* archive) const {
  if (archive) zip_discard(archive);
}

ZipArchive::ZipArchive() = default;
// libzip reads straight from the string behind buffer_. Moving passes on the pointer and not the
// bytes, so their address stays valid for the open archive.
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

ZipArchive::ZipArchive(const DocumentFile& document) {
  if (!document.ok()) throw ZipError(fmt::format("cannot open {}: {}", platform::path_to_utf8(document.name()), document.error()));
  // libzip closes the descriptor it is given; the document keeps its own.
  int copy = -1;
  try {
    copy = document.duplicate_descriptor();
  } catch (const std::runtime_error& e) {
    throw ZipError(e.what());
  }
  int code = 0;
  // On success libzip owns copy; on failure it does not, so it is closed here.
  zip* archive = zip_fdopen(copy, ZIP_RDONLY, &code);
  if (!archive) {
    ::close(copy);
    throw ZipError(fmt::format("not a readable ZIP archive: {}", zip_error_text(code)));
  }
  archive_.reset(archive);
  load_directory();
}

ZipArchive ZipArchive::from_bytes(std::string bytes) {
  ZipArchive result;
  result.buffer_ = std::make_unique<std::string>(std::move(bytes));
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves the bytes in our ownership: buffer_ must outlive archive_, and being declared
  // before it, it is destroyed after it.
  zip_source_t* source = zip_source_buffer_create(result.buffer_->data(), result.buffer_->size(), 0, &error);
  if (!source) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw ZipError(text);
  }
  zip* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!archive) {
    // Only a successful open takes over the source.
    zip_source_free(source);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw ZipError(fmt::format("not a readable ZIP archive: {}", text));
  }
  zip_error_fini(&error);
  result.archive_.reset(archive);
  result.load_directory();
  return result;
}

void ZipArchive::set_limits(std::uint64_t max_entry_bytes, std::uint64_t max_total_bytes) {
  max_entry_bytes_ = max_entry_bytes;
  max_total_bytes_ = max_total_bytes;
}

void ZipArchive::load_directory() {
  const zip_int64_t count = zip_get_num_entries(archive_.get(), 0);
  if (count < 0) throw ZipError("cannot read the ZIP directory");
  entries_.reserve(static_cast<std::size_t>(count));
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    // A skipped entry makes positions in entries_ differ from libzip's numbering, which is why
    // each Entry keeps its own index.
    if (zip_stat_index(archive_.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0 || !st.name) continue;
    Entry entry;
    entry.name = st.name;
    entry.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    entry.index = static_cast<std::uint64_t>(i);
    // emplace keeps the first of several equal names, so a lookup gives the earliest entry; in the
    // folded map this also covers names that differ only in case. The position must be taken
    // before push_back.
    by_name_.emplace(entry.name, entries_.size());
    by_folded_name_.emplace(fold(entry.name), entries_.size());
    entries_.push_back(std::move(entry));
  }
}

const ZipArchive::Entry* ZipArchive::find(std::string_view name) const {
  if (auto it = by_name_.find(std::string(name)); it != by_name_.end()) return &entries_[it->second];
  if (auto it = by_folded_name_.find(fold(name)); it != by_folded_name_.end()) return &entries_[it->second];
  return nullptr;
}

template <typename Sink>
void ZipArchive::inflate(const Entry& entry, Sink&& sink) {
  // A size missing from the directory was stored as 0 and passes here; the counting in the loop
  // below still applies to it.
  if (entry.size > max_entry_bytes_)
    throw ZipError(
        fmt::format("entry {} is larger than the limit of {} bytes", entry.name, max_entry_bytes_));
  zip_file_t* file = zip_fopen_index(archive_.get(), entry.index, 0);
  if (!file)
    throw ZipError(fmt::format("cannot open entry {}: {}", entry.name, zip_strerror(archive_.get())));
  struct FileCloser {
    zip_file_t* f;
    ~FileCloser() { zip_fclose(f); }
  } closer{file};
  char chunk[64 * 1024];
  std::uint64_t entry_bytes = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(file, chunk, sizeof chunk);
    if (n < 0) throw ZipError(fmt::format("cannot read entry {}: {}", entry.name, zip_file_strerror(file)));
    if (n == 0) break;
    entry_bytes += static_cast<std::uint64_t>(n);
    total_bytes_ += static_cast<std::uint64_t>(n);
    // Checked before the piece goes to the sink, so no sink receives data past a limit; earlier
    // pieces may already have been delivered when this throws. chunk is reused, so a sink has to
    // copy what it keeps.
    if (entry_bytes > max_entry_bytes_)
      throw ZipError(
          fmt::format("entry {} inflates beyond the limit of {} bytes", entry.name, max_entry_bytes_));
    if (total_bytes_ > max_total_bytes_)
      throw ZipError(fmt::format("archive inflates beyond the limit of {} bytes", max_total_bytes_));
    if (!sink(chunk, static_cast<std::size_t>(n))) return;
  }
}

std::optional<std::string> ZipArchive::read(std::string_view name) {
  const Entry* entry = find(name);
  if (!entry) return std::nullopt;
  return read(*entry);
}

std::string ZipArchive::read(const Entry& entry) {
  std::string out;
  // The directory's size is only a hint: never trust it for a large reserve.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(entry.size, 16u << 20)));
  inflate(entry, [&](const char* data, std::size_t n) {
    out.append(data, n);
    return true;
  });
  return out;
}

void ZipArchive::stream(const Entry& entry, const std::function<bool(std::string_view)>& sink) {
  inflate(entry, [&](const char* data, std::size_t n) { return sink(std::string_view(data, n)); });
}

void ZipArchive::copy_to(const Entry& entry, std::FILE* out) {
  inflate(entry, [&](const char* data, std::size_t n) {
    if (std::fwrite(data, 1, n, out) != n) throw ZipError("cannot write the extracted entry");
    return true;
  });
}

std::string resolve_part_target(std::string_view source_part, std::string_view target) {
  std::vector<std::string> parts;
  auto push_path = [&](std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
      std::size_t end = path.find('/', start);
      if (end == std::string_view::npos) end = path.size();
      const std::string_view piece = path.substr(start, end - start);
      if (piece == "..") {
        // At the root ".." has no effect. From "ppt/slides/slide1.xml", the target
        // "../media/a.png" starts with ppt and slides, drops slides and gives "ppt/media/a.png".
        if (!parts.empty()) parts.pop_back();
      } else if (!piece.empty() && piece != ".") {
        parts.emplace_back(piece);
      }
      start = end + 1;
    }
  };
  if (target.empty() || target.front() != '/') {
    const std::size_t slash = source_part.rfind('/');
    if (slash != std::string_view::npos) push_path(source_part.substr(0, slash));
  }
  push_path(target);
  // An absolute target's leading slash yields an empty piece and is dropped, so the result never
  // starts with a slash.
  std::string out;
  for (const auto& piece : parts) {
    if (!out.empty()) out += '/';
    out += piece;
  }
  return out;
}

}  // namespace kavrel
