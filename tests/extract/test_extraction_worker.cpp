// The confined extraction worker: the real one reads files as extraction in
// process does, and a stand-in that crashes, hangs or runs out of memory
// shows each failure reported and the worker started afresh.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "extract/extract_fixtures.h"
#include "extract/extraction_worker.h"
#include "extract/image_io.h"
#include "support/temp_home.h"

namespace kavrel {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

TEST(ExtractionWorker, RealWorkerGivesBothTextsAndKeepsGoing) {
  TempDir dir;
  ExtractionWorker worker(KAVREL_EXTRACT_PATH, WorkerLimits{});
  ExtractionLimits limits;
  limits.max_chars = 5;
  limits.max_content_chars = 100;
  for (int i = 0; i < 3; ++i) {
    const Extraction out = worker.extract(dir.write("a.csv", "x,y\n1,2\n"), limits);
    EXPECT_EQ(out.failure, "");
    EXPECT_EQ(out.text, "x, y\n");
    EXPECT_EQ(out.content, "x, y\n1, 2");
  }
  // A reader's own failure is no worker failure: the text is just empty.
  const Extraction bad = worker.extract(dir.write("b.json", "{"), limits);
  EXPECT_EQ(bad.failure, "");
  EXPECT_EQ(bad.text, "");
}

TEST(ExtractionWorker, CrashHangAndMemoryGiveReasonsAndAFreshWorker) {
  TempDir dir;
  WorkerLimits limits;
  limits.memory_mb = 512;
  limits.deadline = 1s;
  ExtractionWorker worker(FAKE_WORKER_PATH, limits);
  const std::pair<const char*, const char*> cases[] = {
      {"crash.txt", "the reader crashed (Segmentation fault)"},
      {"hang.txt", "reading it took longer than 1 s"},
      {"oom.txt", "reading it needed more than 512 MB of memory"},
  };
  for (const auto& [name, reason] : cases) {
    EXPECT_EQ(worker.extract(dir.write(name, "x"), {}).failure, reason) << name;
    const Extraction next = worker.extract(dir.write("fine.txt", "x"), {});
    EXPECT_EQ(next.failure, "") << "after " << name;
    EXPECT_EQ(next.text, "read fine.txt");
    EXPECT_EQ(next.content, "all of fine.txt");
  }
}

// Pages sent before the worker was killed at the deadline, or crashed, are
// the file's text as far as the reading got, as are those of a worker that
// stopped at the deadline itself; pages that are not a forward run, or more
// than the budget, are no text, and the file fails as before, as does one
// of which no page was read.
TEST(ExtractionWorker, PagesSentBeforeTheWorkerWasLostAreKept) {
  TempDir dir;
  WorkerLimits limits;
  limits.deadline = 1s;
  ExtractionWorker worker(FAKE_WORKER_PATH, limits);
  ExtractionLimits budgets;
  budgets.max_chars = 100;
  budgets.max_content_chars = 1000;
  const struct {
    const char* name;
    const char* ended_early;
    const char* failure;
  } cases[] = {
      {"pages-hang.pdf", "reading it took longer than 1 s", ""},
      {"pages-stopped.pdf", "reading it took longer than 1 s", ""},
      {"stopped.pdf", "", "reading it took longer than 1 s"},
      {"pages-crash.pdf", "the reader crashed (Segmentation fault)", ""},
      {"pages-back.pdf", "", "reading it took longer than 1 s"},
      {"pages-flood.pdf", "", "the worker's answer was refused: larger than its budget allows, or malformed"},
  };
  for (const auto& c : cases) {
    const Extraction out = worker.extract(dir.write(c.name, "x"), budgets);
    EXPECT_EQ(out.failure, c.failure) << c.name;
    EXPECT_EQ(out.ended_early, c.ended_early) << c.name;
    if (*c.ended_early) {
      EXPECT_EQ(out.text, "[Page 1]\nfirst\n\n[Page 2]\nsecond") << c.name;
      EXPECT_EQ(out.content, "first\n\nsecond") << c.name;
      EXPECT_EQ(reading_note(out), std::string("read 2 of 5 pages: ") + c.ended_early);
    } else {
      EXPECT_EQ(out.text, "") << c.name;
      EXPECT_EQ(out.content, "") << c.name;
    }
    EXPECT_EQ(worker.extract(dir.write("fine.txt", "x"), budgets).text, "read fine.txt") << "after " << c.name;
  }
}

TEST(ExtractionWorker, CancelEndsTheRequestInProgress) {
  TempDir dir;
  WorkerLimits limits;
  limits.deadline = 60s;
  ExtractionWorker worker(FAKE_WORKER_PATH, limits);
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    worker.cancel();
  });
  EXPECT_THROW(worker.extract(dir.write("hang.txt", "x"), {}), std::runtime_error);
  canceller.join();
  EXPECT_EQ(worker.extract(dir.write("fine.txt", "x"), {}).text, "read fine.txt");
}

// A reply larger than the budgets allow is refused from its header, and a
// picture reply is pixels only: a path in it means nothing, and more
// pictures than asked for, or pictures whose pixels fall short of their
// sides, are refused. The worker that sent either does not serve again; the
// next file gets a fresh one.
TEST(ExtractionWorker, OversizedOrForgedRepliesAreRefused) {
  TempDir dir;
  WorkerLimits limits;
  limits.deadline = 30s;
  ExtractionWorker worker(FAKE_WORKER_PATH, limits);
  ExtractionLimits budgets;
  budgets.max_chars = 100;
  budgets.max_content_chars = 1000;
  const Extraction huge = worker.extract(dir.write("huge.txt", "x"), budgets);
  EXPECT_NE(huge.failure.find("refused"), std::string::npos) << huge.failure;
  EXPECT_EQ(huge.text, "");
  for (const char* name : {"forge.pdf", "shortraster.png"}) {
    SCOPED_TRACE(name);
    const WorkerPicture forged = worker.picture(dir.write(name, "x"), 100);
    EXPECT_NE(forged.failure.find("refused"), std::string::npos) << forged.failure;
    EXPECT_TRUE(forged.vision.raster.pixels.empty());
    EXPECT_TRUE(forged.vision.retry_raster.pixels.empty());
    EXPECT_EQ(worker.extract(dir.write("fine.txt", "x"), budgets).text, "read fine.txt");
  }
}

// The worker reads the descriptor the caller opened, not the name: what the
// name points to afterwards is never read.
TEST(ExtractionWorker, ReadsTheOpenedFileNotTheName) {
  TempDir dir;
  ExtractionWorker worker(KAVREL_EXTRACT_PATH, WorkerLimits{});
  ExtractionLimits limits;
  limits.max_content_chars = 100;
  const auto file = dir.write("a.txt", "the first file");
  const DocumentFile opened(file);
  ASSERT_TRUE(opened.ok());
  std::filesystem::remove(file);
  dir.write("secret.txt", "a secret");
  std::filesystem::create_symlink(dir.path() / "secret.txt", file);
  EXPECT_EQ(worker.extract(opened, limits).content, "the first file");
  // A link is refused when opened, before anything reads it.
  const DocumentFile link(file);
  EXPECT_FALSE(link.ok());
  EXPECT_TRUE(link.is_link());
  EXPECT_EQ(worker.extract(link, limits).content, "");
}

// A thread keeps swapping the document for a link to a secret while the
// file is opened and read: the secret's text never comes back.
TEST(ExtractionWorker, LinkSwapRaceNeverReadsTheTarget) {
  TempDir dir;
  ExtractionWorker worker(KAVREL_EXTRACT_PATH, WorkerLimits{});
  ExtractionLimits limits;
  limits.max_content_chars = 100;
  dir.write("secret.txt", "TOPSECRET");
  const auto plain = dir.write("plain.txt", "ordinary words");
  const auto file = dir.write("doc.txt", "ordinary words");
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    const auto link = dir.path() / "link.tmp";
    const auto copy = dir.path() / "copy.tmp";
    while (!done) {
      std::error_code ec;
      std::filesystem::create_symlink(dir.path() / "secret.txt", link, ec);
      std::filesystem::rename(link, file, ec);
      std::filesystem::copy_file(plain, copy, std::filesystem::copy_options::overwrite_existing, ec);
      std::filesystem::rename(copy, file, ec);
    }
  });
  // At least 300 rounds, and more while none has seen the regular file: on a
  // busy machine the swapper may not run at all during the first few hundred.
  int read_plain = 0;
  for (int round = 0; round < 300 || (read_plain == 0 && round < 200000); ++round) {
    const Extraction out = worker.extract(DocumentFile(file), limits);
    EXPECT_EQ(out.content.find("TOPSECRET"), std::string::npos) << "round " << round;
    read_plain += out.content == "ordinary words";
  }
  done = true;
  swapper.join();
  EXPECT_GT(read_plain, 0) << "the race never let a regular file through";
}

// The picture route: the worker sends the vision model's two rasters, of a
// picture file and of the picture inside a document, with that picture's OCR
// text; a document without a picture has none.
TEST(ExtractionWorker, PicturesComeBackAsSmallRasters) {
  TempDir dir;
  ExtractionWorker worker(KAVREL_EXTRACT_PATH, WorkerLimits{});
  RgbImage image;
  image.width = 40;
  image.height = 30;
  image.pixels.assign(40 * 30 * 3, 200);
  const std::string jpeg = encode_jpeg(image, 90);
  const auto picture_file = dir.write("p.jpg", jpeg);
  const auto docx = test::write_zip(dir.path() / "d.docx", {{"word/document.xml", "<w:document/>"},
                                                            {"word/media/image1.jpg", jpeg}});
  for (const std::filesystem::path& file : {picture_file, docx}) {
    const WorkerPicture picture = worker.picture(file, 100);
    EXPECT_EQ(picture.failure, "") << file;
    EXPECT_TRUE(picture.found) << file;
    for (const auto& [raster, side] : {std::pair{&picture.vision.raster, VISION_SIDE},
                                       std::pair{&picture.vision.retry_raster, VISION_RETRY_SIDE}}) {
      EXPECT_EQ(raster->width, side) << file;
      EXPECT_EQ(raster->height, side) << file;
      ASSERT_EQ(raster->pixels.size(), static_cast<std::size_t>(side) * side * 3) << file;
      // The grey of the picture, give or take what JPEG makes of it.
      for (const std::uint8_t value : {raster->pixels.front(), raster->pixels[raster->pixels.size() / 2]})
        EXPECT_NEAR(value, 200, 4) << file;
    }
  }
  const auto bare = test::write_zip(dir.path() / "bare.docx", {{"word/document.xml", "<w:document/>"}});
  const WorkerPicture none = worker.picture(bare, 100);
  EXPECT_EQ(none.failure, "");
  EXPECT_FALSE(none.found);
}

// Small ODTs whose nesting would hold the same text once per level: nested
// paragraphs (each space run copied into every open paragraph) and nested
// tables (every open cell and row keeping the text of the tables inside it).
// One budget for the document, counted across the nesting, keeps the worker
// far under its memory limit, where a budget per paragraph took hundreds of
// megabytes; every level is still read, in document order.
TEST(ExtractionWorker, NestedOdtStaysWithinOneBudgetPerDocument) {
  const std::string head =
      "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
      "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
      "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\"><office:body><office:text>";
  const std::string tail = "</office:text></office:body></office:document-content>";
  auto spaces = [](int runs) {
    std::string xml;
    for (int i = 0; i < runs; ++i) xml += "<text:s text:c=\"1000\"/>";
    return xml;
  };
  std::string paragraphs;
  for (int i = 0; i < 300; ++i) paragraphs += "<text:p>";
  paragraphs += "a" + spaces(20000) + "b";
  for (int i = 0; i < 300; ++i) paragraphs += "</text:p>";
  // 150 levels of a table in a cell, each cell's paragraph 6,000 characters:
  // within the budget one by one, a level's cell and row hold all the text
  // of the levels inside it.
  constexpr int kLevels = 150;
  std::string tables;
  for (int i = 0; i < kLevels; ++i)
    tables += "<table:table><table:table-row><table:table-cell><text:p>level" + std::to_string(i) + spaces(6) +
              "</text:p>";
  for (int i = 0; i < kLevels; ++i) tables += "</table:table-cell></table:table-row></table:table>";
  struct Case {
    const char* name;
    std::string body;
    std::string first, last;
  };
  for (const Case& c : {Case{"paragraphs.odt", paragraphs, "a", "a"},
                        Case{"tables.odt", tables, "level0", "level" + std::to_string(kLevels - 1)}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto odt = test::write_zip(dir.path() / c.name, {{"content.xml", head + c.body + tail}}, 9);
    ASSERT_LT(std::filesystem::file_size(odt), 8000u);
    WorkerLimits limits;
    limits.memory_mb = 512;
    ExtractionWorker worker(KAVREL_EXTRACT_PATH, limits);
    ExtractionLimits budgets;
    budgets.max_chars = 1000;
    budgets.max_content_chars = 1000000;
    const Extraction out = worker.extract(odt, budgets);
    EXPECT_EQ(out.failure, "");
    EXPECT_TRUE(out.content.starts_with(c.first)) << out.content.substr(0, 20);
    EXPECT_NE(out.content.find(c.last), std::string::npos);
    EXPECT_LE(out.content.size(), 1000000u);
    EXPECT_TRUE(out.text.starts_with(c.first)) << out.text.substr(0, 20);
    EXPECT_LE(out.text.size(), 1000u);
  }
}

// A worker that cannot start says nothing about the file: no failure to
// record, an error for the caller.
TEST(ExtractionWorker, MissingProgramIsAnErrorNotAFileFailure) {
  TempDir dir;
  ExtractionWorker worker(dir.path() / "no-such-program", WorkerLimits{});
  EXPECT_THROW(worker.extract(dir.write("a.txt", "x"), {}), std::runtime_error);
}

// The worker as the service starts it: filtered, without new privileges,
// under its memory limit, with none of the service's session variables and
// none of its descriptors (the escape table in test_confinement.cpp tries
// the filter itself).
TEST(ExtractionWorker, StartsConfinedWithAShortEnvironmentAndNoInheritedDescriptors) {
  test::TempHome home;
  const std::pair<const char*, const char*> session[] = {
      {"SSH_AUTH_SOCK", "/tmp/agent.sock"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/bus"},
      {"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"XAUTHORITY", "/tmp/xauth"}};
  for (const auto& [name, value] : session) setenv(name, value, 1);
  // A descriptor some library of the service left open across exec.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  WorkerLimits limits;
  limits.memory_mb = 1024;
  const auto temp = home.runtime_dir() / "kavrel-tmp";
  std::filesystem::create_directories(temp);
  ExtractionWorker worker(KAVREL_EXTRACT_PATH, limits, temp);
  TempDir dir;
  ASSERT_EQ(worker.extract(dir.write("a.txt", "hello"), {}).text, "hello");
  const auto proc = std::filesystem::path("/proc") / std::to_string(worker.worker_pid());
  std::ifstream status_file(proc / "status");
  std::map<std::string, std::string> status;
  for (std::string line; std::getline(status_file, line);) {
    const auto colon = line.find(':');
    const auto value = line.find_first_not_of(" \t", colon + 1);
    if (colon != std::string::npos && value != std::string::npos)
      status[line.substr(0, colon)] = line.substr(value);
  }
  EXPECT_EQ(status["Seccomp"], "2");
  EXPECT_EQ(status["NoNewPrivs"], "1");
  std::ifstream environ_file(proc / "environ");
  std::vector<std::string> environment;
  for (std::string entry; std::getline(environ_file, entry, '\0');) environment.push_back(entry);
  for (const auto& entry : environment) {
    const std::string name = entry.substr(0, entry.find('='));
    for (const auto& [leakedName, value] : session) EXPECT_NE(name, leakedName);
    EXPECT_NE(name, "HOME");
  }
  EXPECT_NE(std::find(environment.begin(), environment.end(), "TMPDIR=" + temp.string()), environment.end());
  // Its channel (standard input) and the log (standard output and error), nothing else.
  std::set<std::string> descriptors;
  for (const auto& entry : std::filesystem::directory_iterator(proc / "fd"))
    descriptors.insert(entry.path().filename().string());
  EXPECT_EQ(descriptors, (std::set<std::string>{"0", "1", "2"}));
  EXPECT_EQ(std::filesystem::read_symlink(proc / "fd/0").string().rfind("socket:", 0), 0u);
  std::ifstream limits_file(proc / "limits");
  std::string limits_text(std::istreambuf_iterator<char>(limits_file), {});
  EXPECT_NE(limits_text.find(std::to_string(1024ull << 20)), std::string::npos) << limits_text;
  ::close(leaked);
  for (const auto& [name, value] : session) unsetenv(name);
}

// The worker ends with the service that started it.
TEST(ExtractionWorker, DiesWithTheService) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t service = fork();
  if (service == 0) {
    ExtractionWorker worker(KAVREL_EXTRACT_PATH, WorkerLimits{});
    TempDir dir;
    worker.extract(dir.write("a.txt", "hello"), {});
    const pid_t pid = worker.worker_pid();
    [[maybe_unused]] auto n = ::write(pipe_fds[1], &pid, sizeof pid);
    pause();
    _exit(0);
  }
  pid_t worker = -1;
  ASSERT_EQ(::read(pipe_fds[0], &worker, sizeof worker), static_cast<ssize_t>(sizeof worker));
  ASSERT_GT(worker, 0);
  ::kill(service, SIGKILL);
  waitpid(service, nullptr, 0);
  // Orphaned, it is killed at once; whoever adopts it only reaps it.
  const auto gone = [&] {
    std::ifstream status("/proc/" + std::to_string(worker) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("State:", 0) == 0) return line.find('Z') != std::string::npos;
    return true;
  };
  for (int i = 0; i < 500 && !gone(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone());
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST(PrivateTempDirectory, IsPrivateAndDropsWhatDeadServicesLeft) {
  test::TempHome home;
  const auto base = home.runtime_dir() / "kavrel" / "tmp";
  std::filesystem::create_directories(base / "999999999");  // no such process
  std::ofstream(base / "999999999" / "kavrel-picture-1.png") << "left over";
  std::filesystem::create_directories(base / "1");  // init: alive, kept
  const auto own = private_temp_directory();
  EXPECT_EQ(own, base / std::to_string(getpid()));
  EXPECT_FALSE(std::filesystem::exists(base / "999999999"));
  EXPECT_TRUE(std::filesystem::exists(base / "1"));
  for (const auto& dir : {base, own}) {
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700) << dir;
  }
}

}  // namespace
}  // namespace kavrel
