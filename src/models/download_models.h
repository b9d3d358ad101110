#pragma once
// Model provisioning: makes sure the text model, the vision model and its
// projector are on disk before the service builds its tagger. Missing files
// are downloaded over HTTP(S) into the default models directory with
// resumable transfers, checked against their SHA-256 digests (a corrupt file
// is deleted) and the configuration's model paths are corrected and saved.
// All output is console text on standard output.
//
// Errors: network problems and digest mismatches are reported through the
// result; local failures while writing a download (disk full, unwritable
// directory) propagate as exceptions. Runs on one thread at a time (the
// service's main thread or its single download thread).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "store/config_loader.h"

namespace kavrel {

// Where the model files are published: one host and the two repository
// owners, kept together so that a mirror can be set in one place.
struct ModelHub {
  std::string host;          // scheme and host, no trailing slash
  std::string text_owner;    // owner of the text model's repository
  std::string vision_owner;  // owner of the vision model's repository
};

ModelHub default_model_hub();

// One required model file.
struct ModelEntry {
  std::string display_name;          // "Phi-4-mini (text LLM)"
  std::string config_key;            // `model_path`, ...
  std::string default_file_name;     // name under the default models directory
  std::string address;               // download address
  std::uint64_t expected_bytes = 0;  // only for the announced total
  std::string sha256;                // 64 lower-case hexadecimal characters
  bool required = true;
};

// The three entries in order: text model, vision model, vision projector.
std::vector<ModelEntry> model_registry(const ModelHub& hub = default_model_hub());

// A model file smaller than this is not usable.
inline constexpr std::uintmax_t MIN_MODEL_SIZE_BYTES = 1048576;

// `<data dir>/models`, computed at each call.
std::filesystem::path default_models_dir();

// Returns (text ok, vision ok). `config` comes from load_config() (absolute
// model paths) and is corrected in place. With `force` every file is fetched
// again. `registry` exists for tests and mirrors.
std::pair<bool, bool> ensure_models_present(Config& config, bool force = false,
                                            const std::vector<ModelEntry>& registry = model_registry());

// True when the three configured model paths are non-empty and name usable
// files; touches only the files' sizes.
bool _all_ok(const Config& config);

bool _file_ok(const std::filesystem::path& path);
// Lower-case hexadecimal SHA-256 of a file, read 4 MiB at a time. Throws on I/O errors.
std::string _sha256sum(const std::filesystem::path& path);
std::filesystem::path _default_path(const ModelEntry& entry);

// How a transfer reports to a caller that runs it in the background: bytes
// on disk and the expected total (0 when unknown) as they grow; returning
// false stops the transfer and keeps the partial file.
using DownloadProgress = std::function<bool(std::uint64_t done, std::uint64_t total)>;

// Fetches `address` into `destination` through `<destination>.part`,
// resuming it with a byte range when it exists. Returns false on a network
// failure or a Ctrl+C (the partial file stays); throws on local failures.
// With `progress`, Ctrl+C is left to the caller, the bar is drawn only when
// `draw_bar`, and `error` (when given) receives a failure's reason.
bool _download_file(const std::string& address, const std::filesystem::path& destination,
                    const std::string& label);
bool _download_file(const std::string& address, const std::filesystem::path& destination,
                    const std::string& label, const DownloadProgress& progress, bool draw_bar,
                    std::string* error);

// A failed transfer's reason as the person reading the status should see it:
// "no network" for every failure to reach the host, else curl's own text.
std::string describe_download_error(int curl_code, const std::string& curl_text);

}  // namespace kavrel
