#pragma once
// Extraction in a confined child process.
//
// Reading a document runs hostile input through MuPDF, libvips, Tesseract,
// libzip and expat; a fault there must not take the service down. The
// service keeps one long-lived worker process (`kavrel-extract --worker`)
// and sends it one request at a time over a socket pair; the worker runs
// the same readers as in-process extraction. The worker is a confined child
// (platform/confined_child.h): it starts with a short list of environment
// variables and no handle but its channel and its log, dies with the
// service, and is confined (confinement.h) before it reads any request; per
// document the service allows it the deadline's processor time and the
// worker sets an OCR deadline. The client enforces the wall-clock deadline:
// past it, or when the worker dies, the worker is killed and started again
// for the next file, and the call reports why, for the file's failure
// record, unless pages of the document had arrived by then: those are the
// file's text. `kavrel-extract FILE` goes through the same client and worker.

#include <sys/types.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "extract/document_file.h"
#include "extract/extractor.h"
#include "extract/raster.h"
#include "platform/confined_child.h"

namespace kavrel {

struct WorkerLimits {
  std::uint64_t memory_mb = 2048;      // address space of the worker
  std::chrono::seconds deadline{120};  // wall-clock (and CPU) time per document
  int log_level = 2;                   // the worker's spdlog level (info)
};

// The budgets and limits of extraction as the configuration sets them
// (text_truncate_chars, max_content_chars, max_ocr_pages,
// extract_memory_limit_mb, extract_deadline_seconds), so that the service
// and `kavrel-extract FILE` read a file alike.
struct ExtractionSettings {
  ExtractionLimits budgets;
  WorkerLimits worker;
};
ExtractionSettings extraction_settings(const nlohmann::ordered_json& config);

// The picture route of one file, decoded by the worker: for a picture file,
// the vision model's rasters of it; for a document, those of the picture
// taken out of it and that picture's OCR text. The service gets pixels only,
// never a path or a file to decode.
struct WorkerPicture {
  bool found = false;    // the file has a picture (the document one)
  std::string ocr_text;  // a document's picture, read by OCR
  VisionPicture vision;  // the model's input, or why there is none
  std::string failure;   // as Extraction::failure
};

class ExtractionWorker {
 public:
  // executable is a program that runs run_extraction_worker when given
  // "--worker" (kavrel-extract); the worker's temporary files go to
  // temp_directory (its TMPDIR) when one is given.
  ExtractionWorker(std::filesystem::path executable, WorkerLimits limits,
                   std::filesystem::path temp_directory = {});
  ~ExtractionWorker();
  ExtractionWorker(const ExtractionWorker&) = delete;
  ExtractionWorker& operator=(const ExtractionWorker&) = delete;

  // Both texts of the file; failure is set when the worker crashed, ran out
  // of memory or passed the deadline on it before it read anything. When it
  // had sent pages by then, the texts are those pages and ended_early says
  // why the reading stopped there. Throws std::runtime_error when no worker
  // can be started or reached (nothing to do with the file).
  // The document travels to the worker as its handle.
  Extraction extract(const DocumentFile& document, const ExtractionLimits& limits);
  // The picture route of a picture file or of a document without text; the
  // OCR text is cut to max_ocr_chars.
  WorkerPicture picture(const DocumentFile& document, std::size_t max_ocr_chars);

  // Ends the request in progress (from another thread): the call throws
  // std::runtime_error("extraction was cancelled"). A stop requested of the
  // calling thread's cancellation scope does the same.
  void cancel();

  const WorkerLimits& limits() const { return limits_; }
  // The worker process now running, or -1 (benchmarks read its CPU time).
  pid_t worker_pid() const { return pid_; }
  // kavrel-extract in the programs' folder (common/program_dir.h), or $KAVREL_EXTRACT_WORKER.
  static std::filesystem::path default_executable();

 private:
  struct Reply;
  // One request with the document's handle; a reply longer than
  // max_reply bytes, or with more than max_rasters pictures, is refused
  // unread, and a picture whose pixels do not match its sides is refused.
  // With accept_pages, page frames may come before the reply (each, and all
  // of them together, within max_reply bytes).
  Reply call(nlohmann::json request, platform::NativeHandle document, std::size_t max_reply,
             std::size_t max_rasters, bool accept_pages = false);
  void start();
  void stop();
  std::string reason(std::uint32_t status) const;

  std::filesystem::path executable_;
  WorkerLimits limits_;
  std::filesystem::path temp_directory_;
  std::mutex mutex_;  // one request at a time
  std::atomic<pid_t> pid_{-1};
  std::unique_ptr<platform::ConfinedChild> child_;
  std::atomic<bool> cancelled_{false};
};

// The service's private temporary directory, mode 0700: a folder of its own
// under $XDG_RUNTIME_DIR/kavrel/tmp (or a per-user folder in the system
// temporary directory), where folders left by services that are no longer
// running are removed first. Throws std::runtime_error when the place is
// not private to this user.
std::filesystem::path private_temp_directory();

// For the file's log line: where the whole text ends when the reading did
// not get to the last page ("read 12 of 40 pages: reading it took longer
// than 30 s") and how many pages the OCR cap left unread; "" when the
// reading went through.
std::string reading_note(const Extraction& extraction);

}  // namespace kavrel
