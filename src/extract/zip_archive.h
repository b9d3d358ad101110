#pragma once
// Read-only access to a ZIP archive (the container of DOCX, XLSX, PPTX and
// ODT files); nothing above this header includes libzip.
//
// Decompression is capped per entry and per archive object, whatever the
// directory claims, so that a small hostile archive cannot make a reader
// inflate gigabytes. Errors (not a ZIP archive, damaged entry, a cap
// exceeded) are thrown as ZipError with a readable message.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "extract/document_file.h"

struct zip;

namespace kavrel {

class ZipError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ZipArchive {
 public:
  static constexpr std::uint64_t kDefaultMaxEntryBytes = 128ull << 20;
  static constexpr std::uint64_t kDefaultMaxTotalBytes = 512ull << 20;

  struct Entry {
    std::string name;
    std::uint64_t size = 0;  // uncompressed size as the directory states it
    std::uint64_t index = 0;
  };

  explicit ZipArchive(const DocumentFile& document);
  // An archive held in memory (used by the fuzz targets and tests).
  static ZipArchive from_bytes(std::string bytes);

  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  void set_limits(std::uint64_t max_entry_bytes, std::uint64_t max_total_bytes);

  // Entries in the order of the central directory.
  const std::vector<Entry>& entries() const { return entries_; }
  // Exact name first, then a case-insensitive match (OPC part names are
  // case-insensitive).
  const Entry* find(std::string_view name) const;

  // The whole entry, or nullopt when there is no such entry.
  std::optional<std::string> read(std::string_view name);
  std::string read(const Entry& entry);
  // Hands the entry to sink in inflated pieces until it returns false.
  void stream(const Entry& entry, const std::function<bool(std::string_view)>& sink);
  // Streams the entry into an open stdio file.
  void copy_to(const Entry& entry, std::FILE* out);

 private:
  ZipArchive();
  void open_source(void* source);
  void load_directory();
  template <typename Sink>
  void inflate(const Entry& entry, Sink&& sink);

  struct Closer {
    void operator()(zip* archive) const;
  };
  std::unique_ptr<std::string> buffer_;  // backing bytes of a memory archive
  std::unique_ptr<zip, Closer> archive_;
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> by_name_;
  std::unordered_map<std::string, std::size_t> by_folded_name_;
  std::uint64_t max_entry_bytes_ = kDefaultMaxEntryBytes;
  std::uint64_t max_total_bytes_ = kDefaultMaxTotalBytes;
  std::uint64_t total_bytes_ = 0;
};

// Resolves an OPC relationship target against the folder of the part that
// holds the relationship: ("word/document.xml", "media/a.png") gives
// "word/media/a.png"; "/ppt/x.xml" is taken from the root; ".." goes up.
std::string resolve_part_target(std::string_view source_part, std::string_view target);

}  // namespace kavrel
