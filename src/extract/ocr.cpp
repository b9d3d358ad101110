#include "extract/ocr.h"

#include <dlfcn.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <spdlog/spdlog.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include "common/cancellation.h"
#include "platform/text_paths.h"
#include "platform/thread_exit.h"
#include "extract/image_io.h"

namespace kavrel {
namespace {

std::atomic<std::int64_t> g_deadline{0};  // steady-clock ticks; 0 for none

constexpr int MIN_SHORTER_SIDE = 1000;
constexpr double CONFIDENCE_FLOOR = 50.0;

// Tesseract's parallel loops ask OpenMP for fixed thread counts, which on a
// loaded two-core machine makes a page several times slower than one thread
// (the same effect as running with OMP_THREAD_LIMIT=1). OMP_THREAD_LIMIT
// cannot be changed once libgomp has started (it reads it when loaded, before
// main), so while Tesseract works we allow no active parallel level instead,
// which runs every region on the calling thread, and put the previous value
// back afterwards so that other OpenMP users in the process (the model
// backend) keep their threads. A user who sets OMP_THREAD_LIMIT has chosen
// for themselves and is left alone.
class SerialOpenMpScope {
 public:
  SerialOpenMpScope() {
    static const Api api = find_api();
    if (!api.set || !api.get) return;
    api_ = &api;
    saved_ = api.get();
    api.set(0);
  }
  ~SerialOpenMpScope() {
    if (api_) api_->set(saved_);
  }
  SerialOpenMpScope(const SerialOpenMpScope&) = delete;
  SerialOpenMpScope& operator=(const SerialOpenMpScope&) = delete;

 private:
  struct Api {
    int (*get)() = nullptr;
    void (*set)(int) = nullptr;
  };
  static Api find_api() {
    Api api;
    if (std::getenv("OMP_THREAD_LIMIT") != nullptr) return api;
    // libgomp comes in with libtesseract; looked up at run time so that a
    // Tesseract built without OpenMP needs nothing from us.
    api.get = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "omp_get_max_active_levels"));
    api.set = reinterpret_cast<void (*)(int)>(dlsym(RTLD_DEFAULT, "omp_set_max_active_levels"));
    return api;
  }
  const Api* api_ = nullptr;
  int saved_ = 0;
};

// One initialised Tesseract instance; the language data stays loaded for its life.
class TesseractEngine {
 public:
  TesseractEngine(const char* language, tesseract::PageSegMode mode) {
    // Tesseract's diagnostics ("Estimating resolution as ...") would go to
    // standard error, around the service's log.
    api_.SetVariable("debug_file", "/dev/null");
    SerialOpenMpScope serial;
    // No data path: Tesseract honours TESSDATA_PREFIX, else its installed data.
    if (api_.Init(nullptr, language) != 0) {
      throw std::runtime_error(std::string("Tesseract could not load its '") + language + "' language data");
    }
    api_.SetPageSegMode(mode);
  }
  ~TesseractEngine() { api_.End(); }
  TesseractEngine(const TesseractEngine&) = delete;
  TesseractEngine& operator=(const TesseractEngine&) = delete;

  tesseract::TessBaseAPI& api() { return api_; }

 private:
  tesseract::TessBaseAPI api_;
};

// Owned by the thread that runs OCR (the indexing worker in the service):
// created on its first picture and reused, since loading the language data
// costs more than reading a typical picture.
struct ThreadEngines {
  std::unique_ptr<TesseractEngine> recognition;
  std::unique_ptr<TesseractEngine> orientation;
};
// Released as the thread ends (a thread_local with a destructor is not safe
// on every system: see platform/thread_exit.h).
thread_local ThreadEngines* thread_engines = nullptr;

ThreadEngines& this_threads_engines() {
  if (!thread_engines) {
    auto engines = std::make_unique<ThreadEngines>();
    platform::at_thread_exit([](void* data) { delete static_cast<ThreadEngines*>(data); }, engines.get());
    thread_engines = engines.release();
  }
  return *thread_engines;
}

TesseractEngine& recognition_engine() {
  ThreadEngines& engines = this_threads_engines();
  if (!engines.recognition) {
    engines.recognition = std::make_unique<TesseractEngine>("eng", tesseract::PSM_SINGLE_BLOCK);
  }
  return *engines.recognition;
}

TesseractEngine& orientation_engine() {
  // Orientation and script detection reads its own "osd" data, as the
  // command-line program does for --psm 0.
  ThreadEngines& engines = this_threads_engines();
  if (!engines.orientation) {
    engines.orientation = std::make_unique<TesseractEngine>("osd", tesseract::PSM_OSD_ONLY);
  }
  return *engines.orientation;
}

// Clears the engine's page and results however the work ends.
class PageScope {
 public:
  PageScope(tesseract::TessBaseAPI& api, const GrayImage& image) : api_(api) {
    api_.SetImage(image.pixels.data(), image.width, image.height, 1, image.width);
  }
  ~PageScope() { api_.Clear(); }
  PageScope(const PageScope&) = delete;
  PageScope& operator=(const PageScope&) = delete;

 private:
  tesseract::TessBaseAPI& api_;
};

// The clockwise turn that makes the page upright, as the command-line
// program's "Rotate:" line reports it, or nothing when detection finds no
// answer (too little text).
std::optional<int> detect_rotation(const GrayImage& gray) {
  auto& api = orientation_engine().api();
  SerialOpenMpScope serial;
  PageScope page(api, gray);
  int orientation_degrees = 0;
  float orientation_confidence = 0;
  const char* script = nullptr;
  float script_confidence = 0;
  if (!api.DetectOrientationScript(&orientation_degrees, &orientation_confidence, &script,
                                   &script_confidence)) {
    return std::nullopt;
  }
  // Detection reports how far the text is turned counter-clockwise; the
  // report's "Rotate" is the clockwise turn that undoes it.
  return (360 - orientation_degrees % 360) % 360;
}

RgbImage correct_image_orientation(const RgbImage& image) {
  try {
    const std::optional<int> rotate = detect_rotation(to_grayscale(image));
    if (!rotate) {
      spdlog::debug("No rotation information found in OSD output");
      return image;
    }
    switch (*rotate) {
      case 0:
        return image;
      case 90:
      case 180:
      case 270:
        return rotate_clockwise(image, *rotate);
      default:
        spdlog::debug("Unusual rotation angle {}, ignoring", *rotate);
        return image;
    }
  } catch (const std::exception& e) {
    spdlog::debug("Orientation correction failed (fallback to original): {}", e.what());
    return image;
  }
}

// Small pictures are enlarged so that their shorter side reaches 1000 pixels;
// small print is then recognised far more reliably.
GrayImage enlarge_for_recognition(GrayImage gray) {
  const int shorter = std::min(gray.width, gray.height);
  if (shorter >= MIN_SHORTER_SIDE) return gray;
  const double factor = static_cast<double>(MIN_SHORTER_SIDE) / shorter;
  const auto width = static_cast<std::uint64_t>(gray.width * factor);
  const auto height = static_cast<std::uint64_t>(gray.height * factor);
  // A sliver (say 2 x 5000) would grow to gigapixels; it holds no readable text anyway.
  if (width * height > MAX_DECODED_PIXELS) {
    throw std::runtime_error("picture of " + std::to_string(gray.width) + "x" + std::to_string(gray.height) +
                             " pixels is too narrow to enlarge for reading");
  }
  return resize_lanczos(gray, static_cast<int>(width), static_cast<int>(height));
}

std::string trimmed(const char* text) {
  std::string s = text ? text : "";
  const auto first = s.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string::npos) return "";
  const auto last = s.find_last_not_of(" \t\n\r\f\v");
  return s.substr(first, last - first + 1);
}

std::string recognize(const GrayImage& gray) {
  auto& api = recognition_engine().api();
  SerialOpenMpScope serial;
  PageScope page(api, gray);
  // Recognition of one page can take minutes on a forged picture: the
  // document's deadline and a stop of the service both end it through
  // Tesseract's progress monitor, which it asks between words.
  std::stop_token stop = current_stop_token();
  tesseract::ETEXT_DESC monitor;
  monitor.cancel = [](void* data, int) { return static_cast<const std::stop_token*>(data)->stop_requested(); };
  monitor.cancel_this = &stop;
  if (const auto deadline = ocr_deadline()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("no time left before the deadline");
    monitor.set_deadline_msecs(static_cast<std::int32_t>(std::min<long long>(left.count(), INT32_MAX)));
  }
  const int status = api.Recognize(&monitor);
  if (stop.stop_requested()) return "";
  if (monitor.deadline_exceeded()) throw std::runtime_error("recognition passed the deadline");
  if (status != 0) throw std::runtime_error("Tesseract recognition failed");

  // The same words and confidences as the command-line program's TSV report:
  // one row per non-empty word, its confidence cut to an integer.
  long long confidence_sum = 0;
  long long confidence_count = 0;
  std::string text;
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  if (it) {
    for (; !it->Empty(tesseract::RIL_BLOCK); it->Next(tesseract::RIL_WORD)) {
      if (it->Empty(tesseract::RIL_WORD)) continue;
      const int confidence = static_cast<int>(it->Confidence(tesseract::RIL_WORD));
      if (confidence != -1) {
        confidence_sum += confidence;
        ++confidence_count;
      }
      std::unique_ptr<char[]> raw(it->GetUTF8Text(tesseract::RIL_WORD));
      const std::string word = trimmed(raw.get());
      if (word.empty()) continue;
      if (!text.empty()) text += ' ';
      text += word;
    }
  }
  if (text.empty()) return "";
  const double mean = confidence_count ? static_cast<double>(confidence_sum) / confidence_count : 0.0;
  if (mean < CONFIDENCE_FLOOR) {
    spdlog::info("Discarding OCR result: Low confidence ({:.1f}%) suggests image is scenery/non-text.", mean);
    return "";
  }
  return text;
}

}  // namespace

void set_ocr_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  g_deadline = deadline ? deadline->time_since_epoch().count() : 0;
}

std::optional<std::chrono::steady_clock::time_point> ocr_deadline() {
  const std::int64_t ticks = g_deadline;
  if (ticks == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks));
}

std::string _ocr_image(const RgbImage& image) {
  try {
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 3) {
      throw std::runtime_error("invalid raster of " + std::to_string(image.width) + "x" +
                               std::to_string(image.height) + " pixels");
    }
    const RgbImage upright = correct_image_orientation(image);
    return recognize(enlarge_for_recognition(to_grayscale(upright)));
  } catch (const std::exception& e) {
    spdlog::error("OCR failed on image: {}", e.what());
    return "";
  }
}

std::string extract_image_ocr(const DocumentFile& picture) {
  RgbImage image;
  try {
    image = load_rgb_image(picture);
  } catch (const std::exception& e) {
    spdlog::error("OCR failed for {}: {}", platform::path_to_utf8(picture.name()), e.what());
    return "";
  }
  return _ocr_image(image);
}

std::string extract_image_ocr_bytes(std::string_view bytes, std::string_view label) {
  RgbImage image;
  try {
    image = load_rgb_image_bytes(bytes);
  } catch (const std::exception& e) {
    spdlog::error("OCR failed for {}: {}", label, e.what());
    return "";
  }
  return _ocr_image(image);
}

}  // namespace kavrel
