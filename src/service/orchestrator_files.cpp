#include "service/orchestrator.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/core.h>
#include <spdlog/spdlog.h>

#include "common/cancellation.h"
#include "common/failure_details.h"
#include "common/text.h"
#include "extract/file_attributes.h"
#include "extract/text_codec.h"
#include "platform/text_paths.h"
#include "service/document_hash.h"
#include "service/orchestrator_internal.h"
#include "service/pdf_content.h"

namespace fs = std::filesystem;

namespace kavrel {
namespace {

constexpr std::size_t kImageTextThreshold = 50;     // OCR characters that make a photo a text document
constexpr std::size_t kPictureTextThreshold = 150;  // the same for a picture taken out of a document

const std::set<std::string> kImageSuffixes = {".jpg", ".jpeg", ".png", ".webp", ".gif", ".avif"};
const std::set<std::string> kPictureRouteSuffixes = {".pdf", ".docx", ".odt", ".pptx"};

bool has_visible_text(std::string_view text) { return !strip(text).empty(); }

}  // namespace

using orchestrator_internal::config_value;
using orchestrator_internal::ScanCount;

// ---------------------------------------------------------------------------
// Eligibility and the walk of the watched folders

bool FileIndexerOrchestrator::is_eligible_name(const fs::path& path) const {
  const std::string name = platform::path_to_utf8(path.filename());
  if (name.empty() || name[0] == '~') return false;
  if (ignore_hidden_ && name[0] == '.') return false;
  const std::string suffix = file_suffix(path);
  if (suffix.empty() || ignore_extensions_.count(suffix)) return false;
  return valid_extensions_.count(suffix) > 0;
}

void FileIndexerOrchestrator::walk_eligible_files(const std::function<void(const std::string&)>& visit,
                                                  bool log_large_files) {
  const auto folders = config_value<std::vector<std::string>>(config_, "watched_folders", {});
  // Files of a directory come before its subdirectories, as listed (unsorted).
  std::function<void(const fs::path&)> walk = [&](const fs::path& dir) {
    std::vector<fs::path> subdirectories;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return;  // unreadable directories are passed over
    for (; it != end; it.increment(ec)) {
      if (ec || cancellation_requested()) break;
      const auto& entry = *it;
      std::error_code type_ec;
      const bool is_link = entry.is_symlink(type_ec);
      if (entry.is_directory(type_ec)) {
        if (is_link) continue;  // directory links are not followed
        if (ignore_hidden_ && platform::path_to_utf8(entry.path().filename()).starts_with('.')) continue;
        subdirectories.push_back(entry.path());
        continue;
      }
      const fs::path path = dir / entry.path().filename();
      if (!is_eligible_name(path)) continue;
      if (is_link) {
        // A link may lead anywhere on the disk, outside the folders the user chose.
        spdlog::debug("Skipping symbolic link: {}", platform::path_to_utf8(path));
        ++stats_.skipped;
        continue;
      }
      std::error_code size_ec;
      const auto size = fs::file_size(path, size_ec);
      if (size_ec) continue;  // a size that cannot be read means skip
      if (static_cast<double>(size) / 1048576.0 > max_file_size_mb_) {
        if (log_large_files) spdlog::debug("Skipping large file: {}", platform::path_to_utf8(path));
        continue;
      }
      visit(platform::path_to_utf8(path));
    }
    for (const auto& sub : subdirectories)
      if (!cancellation_requested()) walk(sub);
  };
  for (const auto& folder : folders) {
    std::error_code ec;
    if (!fs::exists(platform::path_from_utf8(folder), ec)) {
      spdlog::warn("Watched folder does not exist: {}", folder);
      continue;
    }
    walk(platform::path_from_utf8(folder));
  }
}

std::int64_t FileIndexerOrchestrator::index_existing_files() {
  ++scans_running_;
  ScanCount done{scans_running_, task_queue_};
  return scan_existing_files();
}

std::int64_t FileIndexerOrchestrator::scan_existing_files() {
  spdlog::info("Starting scan of existing files...");
  std::int64_t queued = 0;
  walk_eligible_files([&](const std::string& path) { queued += _enqueue_process_file(path) ? 1 : 0; }, false);
  spdlog::info("Initial scan complete. Queued {} files for indexing", queued);
  return queued;
}

// ---------------------------------------------------------------------------
// File processing

LLMTagger::Record FileIndexerOrchestrator::tag_file(const std::string& path, const std::string& text) {
  const std::string suffix = file_suffix(path);
  if (kImageSuffixes.count(suffix)) {
    if (code_point_count(strip(text)) >= kImageTextThreshold) return tagger_->tag_text_file(path, text);
    return tagger_->tag_image(path, picture_of(path).vision);
  }
  if (suffix == ".pdf" ? has_pdf_content(text) : has_visible_text(text))
    return tagger_->tag_text_file(path, text);
  if (kPictureRouteSuffixes.count(suffix)) {
    // Taking the picture out is work for nothing while neither model can look at it.
    if (!tagger_->is_loaded() && !tagger_->is_vision_loaded()) throw ModelUnavailableError(ModelKind::text);
    // The worker takes the picture out and decodes it; the service sees its
    // OCR text and the vision model's JPEGs, never a file.
    WorkerPicture taken = picture_of(path);
    if (!taken.failure.empty()) spdlog::warn("Could not take a picture out of {}: {}", path, taken.failure);
    if (!taken.found) return tagger_->tag_text_file(path, "");
    if (code_point_count(strip(taken.ocr_text)) >= kPictureTextThreshold)
      return tagger_->tag_text_file(path, taken.ocr_text);
    return tagger_->tag_image(path, taken.vision);
  }
  return tagger_->tag_text_file(path, "");
}

WorkerPicture FileIndexerOrchestrator::picture_of(const std::string& path) {
  WorkerPicture out;
  const DocumentFile document{path};
  if (!document.ok()) {
    out.failure = document.error();
  } else if (!extraction_) {
    out.failure = std::string(WORKER_MISSING_REASON);
  } else {
    out = extraction_->picture(document, extraction_limits_.max_chars);
  }
  if (!out.failure.empty() && out.vision.error.empty()) out.vision.error = out.failure;
  return out;
}

std::optional<std::int64_t> FileIndexerOrchestrator::extract_file(const std::string& path, bool force) {
  // Opened once, without following a link: the hash, the size and the text
  // all come from this descriptor, whatever happens to the name meanwhile.
  const DocumentFile document{path};
  if (!document.ok()) {
    if (document.is_link()) {
      spdlog::debug("Skipping symbolic link: {}", path);
      ++stats_.skipped;
    } else if (document.error() == std::strerror(ENOENT)) {
      spdlog::debug("File no longer exists, skipping: {}", path);
      ++stats_.skipped;
    } else {
      spdlog::error("Cannot open file: {} - {}", path, document.error());
      ++stats_.failed;
    }
    return std::nullopt;
  }
  const double size_mb = static_cast<double>(document.size()) / 1048576.0;
  if (size_mb > max_file_size_mb_) {
    spdlog::debug("File too large ({:.1f} MB): {}", size_mb, path);
    ++stats_.skipped;
    return std::nullopt;
  }

  std::optional<std::string> file_hash;
  try {
    file_hash = document_hash(document);
    if (file_hash->empty()) file_hash.reset();
    // One lookup gives the recorded hash and what the row still lacks.
    if (const auto state = force || !file_hash ? std::nullopt : db_->get_index_state(path);
        state && state->file_hash == file_hash) {
      spdlog::debug("File unchanged, skipping: {}", path);
      ++stats_.skipped;
      finish_unchanged_file(path, *state, document);
      return std::nullopt;
    }
  } catch (const std::exception& e) {
    spdlog::error("Error checking file change status: {} - {}", path, e.what());
    file_hash.reset();
  }

  // The model is given the compact text; the content index keeps the whole text.
  struct {
    std::string model_text;
    std::string content;
    std::string note;  // where the whole text ends, when the reading stopped early
  } texts;
  try {
    Extraction extraction = extract(document);
    if (cancellation_requested()) {
      // Whatever extraction gave up with is no text to keep.
      spdlog::info("Indexing of {} cancelled", path);
      return std::nullopt;
    }
    if (!extraction.failure.empty()) {
      record_unreadable(path, file_hash, extraction.failure, document.size());
      ++stats_.failed;
      return std::nullopt;
    }
    texts.note = reading_note(extraction);
    texts.model_text = std::move(extraction.text);
    texts.content = std::move(extraction.content);
    if (texts.model_text.empty() && !kImageSuffixes.count(file_suffix(path)))
      spdlog::debug("No text extracted from: {}", path);
  } catch (const std::exception& e) {
    spdlog::error("Text extraction failed for {}: {}", path, e.what());
    ++stats_.failed;
    return std::nullopt;
  }

  nlohmann::ordered_json attributes;
  try {
    attributes = get_file_attributes(path, texts.model_text, document.size());
  } catch (const std::exception& e) {
    spdlog::error("Failed to get file attributes for {}: {}", path, e.what());
    attributes = {{"file_size_kb", 0},
                  {"word_count", 0},
                  {"parent_folder", platform::path_to_utf8(platform::path_from_utf8(path).parent_path().filename())}};
  }

  std::int64_t id = 0;
  try {
    // Without a hash the store refuses the row, as it refuses any record without one.
    id = db_->write_extracted(path, attributes, file_hash.value_or(""), texts.content, texts.model_text);
  } catch (const std::exception& e) {
    spdlog::error("Database upsert failed for {}: {}", path, e.what());
    ++stats_.failed;
    return std::nullopt;
  }
  spdlog::info("[SEARCHABLE] {} ({}KB, {} words{}) \u2014 waiting for the model",
               platform::path_to_utf8(platform::path_from_utf8(path).filename()), attributes.value("file_size_kb", 0),
               attributes.value("word_count", 0), texts.note.empty() ? "" : "; " + texts.note);
  ++stats_.processed;
  return id;
}

void FileIndexerOrchestrator::finish_unchanged_file(const std::string& path, const IndexState& state,
                                                    const DocumentFile& document) {
  // An unchanged file may still lack a step: its text (indexed before texts
  // were kept) or its tags (a run that stopped before the model got to it).
  try {
    // A file recorded as unreadable is read again only once it changes.
    if (!state.has_content && !state.unreadable) {
      Extraction extraction = extract(document);
      // Its record stays; the empty text keeps it from being read at every start.
      if (!extraction.failure.empty())
        spdlog::warn("Could not read the text of {}: {}", path, extraction.failure);
      db_->write_content_only(path, extraction.content);
      spdlog::debug("Stored the text of {}", path);
    }
    if (state.waiting) _enqueue_tag_file(state.id);
  } catch (const std::exception& e) {
    spdlog::error("Could not complete the index entry of {}: {}", path, e.what());
  }
}

bool FileIndexerOrchestrator::_process_file_sync(const std::string& path, bool force) {
  const auto id = extract_file(path, force);
  if (!id) return false;
  _enqueue_tag_file(*id);
  return true;
}

bool FileIndexerOrchestrator::_tag_file_sync(std::int64_t file_id) {
  std::optional<PendingTagging> pending;
  try {
    pending = db_->get_pending_tagging(file_id);
  } catch (const std::exception& e) {
    spdlog::error("Could not read the file waiting for the model (row {}): {}", file_id, e.what());
    ++stats_.failed;
    return false;
  }
  // Tagged, reindexed or deleted since the task was queued.
  if (!pending) return false;
  const std::string& path = pending->file_path;
  std::error_code ec;
  if (!fs::exists(platform::path_from_utf8(path), ec)) {
    // Its deletion or move is on its way, or a cleanup will find it.
    spdlog::debug("File no longer exists, not tagging: {}", path);
    return false;
  }

  LLMTagger::Record metadata;
  try {
    metadata = tag_file(path, pending->model_text);
  } catch (const ModelUnavailableError& e) {
    park(file_id, e.kind());
    return false;
  } catch (const std::exception& e) {
    // Stopped: the file still waits, and is tagged after the next start.
    if (cancellation_requested()) return false;
    spdlog::error("LLM tagging failed for {}: {}", path, e.what());
    ++stats_.failed;
    // Retrying at every start would only fail again; the file stays searchable by its text.
    try {
      db_->drop_waiting(file_id);
    } catch (const std::exception&) {
    }
    return false;
  }

  if (cancellation_requested()) {
    // Whatever tagging gave up with is no record to keep; the file still waits.
    spdlog::info("Tagging of {} cancelled", path);
    return false;
  }

  std::optional<nlohmann::ordered_json> written;
  try {
    written = db_->write_tagged(file_id, metadata);
  } catch (const std::exception& e) {
    spdlog::error("Database upsert failed for {}: {}", path, e.what());
    ++stats_.failed;
    return false;
  }
  if (!written) return false;
  ++stats_.tagged;
  const auto& type = (*written)["document_type"];
  spdlog::info("[INDEXED] {} \u2014 {} ({}KB, {} words)", platform::path_to_utf8(platform::path_from_utf8(path).filename()),
               type.is_string() && !type.get<std::string>().empty() ? type.get<std::string>() : "unknown",
               written->value("file_size_kb", nlohmann::ordered_json(0)).dump(),
               written->value("word_count", nlohmann::ordered_json(0)).dump());
  return true;
}

std::int64_t FileIndexerOrchestrator::tag_waiting_files_sync() {
  std::int64_t tagged = 0;
  std::vector<std::int64_t> ids;
  try {
    ids = db_->get_waiting_ids();
  } catch (const std::exception& e) {
    spdlog::error("Could not read the files waiting for the model: {}", e.what());
    return 0;
  }
  if (!ids.empty()) tagger_->ensure_loaded();
  for (const auto id : ids) tagged += _tag_file_sync(id) ? 1 : 0;
  return tagged;
}

Extraction FileIndexerOrchestrator::extract(const DocumentFile& document) {
  if (extraction_) return extraction_->extract(document, extraction_limits_);
  Extraction missing;
  missing.failure = std::string(WORKER_MISSING_REASON);
  return missing;
}

bool FileIndexerOrchestrator::record_unreadable(const std::string& path,
                                                const std::optional<std::string>& file_hash,
                                                const std::string& reason, std::uint64_t size) {
  spdlog::warn("Could not read {}: {}", path, reason);
  LLMTagger::Record record = LLMTagger::DEFAULT_RESPONSE();
  record["summary"] = std::string(UNREADABLE_SUMMARY_PREFIX) + reason;
  const auto attributes = get_file_attributes(path, "", size);
  for (const auto& [key, value] : attributes.items()) record[key] = value;
  try {
    db_->write_unreadable(path, record, file_hash);
    return true;
  } catch (const std::exception& e) {
    spdlog::error("Database upsert failed for {}: {}", path, e.what());
    return false;
  }
}

void FileIndexerOrchestrator::_handle_rename_sync(const std::string& source, const std::string& destination) {
  try {
    spdlog::info("File renamed/moved: {} -> {}", source, destination);
    std::error_code ec;
    if (!fs::exists(platform::path_from_utf8(destination), ec)) {
      spdlog::warn("Destination file does not exist after rename: {}", destination);
      return;
    }
    if (!db_->is_indexed(source)) {
      spdlog::info("Source file {} not in database, indexing as new file", source);
      _enqueue_process_file(destination);
      return;
    }
    if (db_->rename_file_path(source, destination)) {
      spdlog::info("Database record updated: {} -> {}", source, destination);
      _update_file_attributes_only(destination);
      return;
    }
    spdlog::warn("Could not rename record {} -> {}", source, destination);
    if (db_->is_indexed(destination)) {
      spdlog::info("Destination already indexed, deleting old record for {}", destination);
      db_->delete_file(destination);
    }
    _enqueue_process_file(destination);
  } catch (const std::exception& e) {
    log_failure(fmt::format("Error handling rename {} -> {}: {}", source, destination, e.what()), e);
  }
}

void FileIndexerOrchestrator::_update_file_attributes_only(const std::string& path) {
  try {
    const DocumentFile document{path};
    if (document.is_link()) {
      spdlog::warn("Could not update file attributes for {}: {}", path, document.error());
      return;
    }
    // What cannot be opened as a regular file keeps its stored hash; its
    // folder and time are still updated below.
    const std::string text = document.ok() ? extract(document).text : std::string();
    const auto attributes = get_file_attributes(path, text, document.ok() ? document.size() : 0);
    const std::string hash = document.ok() ? document_hash(document) : std::string();
    auto connection = db_->_get_connection();
    // A hash that could not be computed keeps the stored one: the column is
    // NOT NULL, and the other attributes are still worth updating.
    connection.execute(
        "UPDATE indexed_files SET file_size_kb = ?, word_count = ?, parent_folder = ?, "
        "file_hash = COALESCE(?, file_hash), indexed_at = ? WHERE file_path = ?",
        attributes["file_size_kb"], attributes["word_count"], attributes["parent_folder"],
        hash.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(hash), current_timestamp(),
        to_index_path(path));
    spdlog::debug("Updated file attributes for {}", path);
  } catch (const std::exception& e) {
    spdlog::warn("Could not update file attributes for {}: {}", path, e.what());
  }
}

void FileIndexerOrchestrator::_handle_delete_sync(const std::string& path) {
  try {
    spdlog::info("File deleted: {}", path);
    if (db_->is_indexed(path)) {
      db_->delete_file(path);
      spdlog::info("Removed database record for: {}", path);
    } else {
      spdlog::debug("File not in database, nothing to delete: {}", path);
    }
  } catch (const std::exception& e) {
    log_failure(fmt::format("Error handling deletion of {}: {}", path, e.what()), e);
  }
}

std::int64_t FileIndexerOrchestrator::_reindex_all_sync(bool force) {
  spdlog::info("Starting full reindex (synchronous, in-place, force={})", force ? "True" : "False");
  stats_.reset();
  std::set<std::string> seen;
  std::int64_t processed = 0;
  walk_eligible_files(
      [&](const std::string& path) {
        seen.insert(to_index_path(path));
        if (_process_file_sync(path, force)) ++processed;
      },
      true);

  std::int64_t stale = 0;
  for (const auto& indexed : db_->get_all_file_paths()) {
    std::error_code ec;
    if (seen.count(indexed) || fs::exists(platform::path_from_utf8(indexed), ec)) continue;
    if (db_->delete_file(indexed)) ++stale;
  }
  if (stale > 0) spdlog::info("Removed {} stale records for missing files", stale);
  spdlog::info("Full reindex completed: {} files indexed", processed);
  return processed;
}

bool FileIndexerOrchestrator::_reindex_file_sync(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(platform::path_from_utf8(path), ec)) return false;
  // Forced instead of deleting first: the old record stays until the model has
  // described the new text, so a failure or a crash during tagging loses nothing.
  const auto id = extract_file(path, true);
  if (!id) return false;
  // Asked for by the user: tagged before any backlog.
  _enqueue_tag_file(*id, true);
  return true;
}

bool FileIndexerOrchestrator::reindex_file_sync(const std::string& path) {
  if (!_reindex_file_sync(path)) return false;
  const auto state = db_->get_index_state(path);
  if (!state) return false;
  tagger_->ensure_loaded();
  if (_tag_file_sync(state->id)) return true;
  // Read and searchable: without its model it waits, which is no failure.
  std::lock_guard lock(parked_mutex_);
  return parked_[0].count(state->id) > 0 || parked_[1].count(state->id) > 0;
}

std::int64_t FileIndexerOrchestrator::reindex_all_sync(bool force) {
  const std::int64_t processed = _reindex_all_sync(force);
  tag_waiting_files_sync();
  return processed;
}

std::int64_t FileIndexerOrchestrator::cleanup_missing_files() {
  spdlog::info("Starting cleanup of missing files...");
  const std::int64_t deleted = db_->delete_missing_files();
  spdlog::info("Cleanup complete: {} records deleted", deleted);
  if (notifier_) notifier_("File Indexer Cleanup", fmt::format("Removed {} missing files", deleted));
  return deleted;
}

}  // namespace kavrel
