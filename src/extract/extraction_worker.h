#pragma once
// Extraction in a confined child process.
//
// Reading a document runs hostile input through MuPDF, libvips, Tesseract,
// libzip and expat; a fault there must not take the service down. The
// service keeps one long-lived worker process (`kavrel-extract --worker`)
// and sends it one request at a time over a socket pair; the worker runs
// the same readers as in-process extraction. The worker starts with a short
// list of environment variables and no descriptor but its channel and its
// log, dies with the service, and confines itself (confinement.h) before it
// reads any request; per document it sets a CPU limit and an OCR deadline. The client enforces the wall-clock deadline:
// past it, or when the worker dies, the worker is killed and started again
// for the next file, and the call reports why, for the file's failure
// record. `kavrel-extract FILE` goes through the same client and worker.

#include <sys/types.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "extract/extractor.h"

namespace kavrel {

struct WorkerLimits {
  std::uint64_t memory_mb = 2048;      // address space of the worker
  std::chrono::seconds deadline{120};  // wall-clock (and CPU) time per document
  int log_level = 2;                   // the worker's spdlog level (info)
};

// The worker's loop on its request and response descriptors; returns the
// process exit status when the service closes the channel.
int run_extraction_worker(int channel, const WorkerLimits& limits);

// The argument list a worker is started with: "--worker", the limits and
// the log level.
// parse_worker_arguments is the worker side; nullopt when argv is not a
// worker's.
std::optional<WorkerLimits> parse_worker_arguments(int argc, char** argv);

// A picture taken out of a document (see document_images.h), with the OCR
// text the worker read from it.
struct WorkerPicture {
  std::optional<std::filesystem::path> path;
  std::string ocr_text;
  std::string failure;  // as Extraction::failure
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
  // of memory or passed the deadline on it. Throws std::runtime_error when
  // no worker can be started or reached (nothing to do with the file).
  Extraction extract(const std::filesystem::path& file, const ExtractionLimits& limits);
  // The picture route of a document without text: the picture is written
  // into the temporary directory; the caller removes it.
  WorkerPicture picture(const std::filesystem::path& document);

  // Ends the request in progress (from another thread): the call throws
  // std::runtime_error("extraction was cancelled"). A stop requested of the
  // calling thread's cancellation scope does the same.
  void cancel();

  const WorkerLimits& limits() const { return limits_; }
  // The worker process now running, or -1 (benchmarks read its CPU time).
  pid_t worker_pid() const { return pid_; }
  // The worker program beside the running one, or $KAVREL_EXTRACT_WORKER.
  static std::filesystem::path default_executable();

 private:
  struct Reply;
  Reply call(const std::string& request);
  void start();
  void stop();
  std::string reason(int status) const;

  std::filesystem::path executable_;
  WorkerLimits limits_;
  std::filesystem::path temp_directory_;
  std::mutex mutex_;  // one request at a time
  std::atomic<pid_t> pid_{-1};
  int channel_ = -1;
  std::atomic<bool> cancelled_{false};
};

// The service's private temporary directory, mode 0700: a folder of its own
// under $XDG_RUNTIME_DIR/kavrel/tmp (or a per-user folder in the system
// temporary directory), where folders left by services that are no longer
// running are removed first. Throws std::runtime_error when the place is
// not private to this user.
std::filesystem::path private_temp_directory();

}  // namespace kavrel
