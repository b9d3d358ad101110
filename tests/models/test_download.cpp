// Model downloads and provisioning against a real HTTP server on 127.0.0.1.

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "download_fixture.h"
#include "http_test_server.h"
#include "models/download_models.h"
#include "store/config_loader.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using kavrel::test::download;
using kavrel::test::Download;
using kavrel::test::random_bytes;
using kavrel::test::read_file;
using kavrel::test::sha256_hex;
using kavrel::test::write_file;
using kavrel::test::HttpRequest;
using kavrel::test::HttpResponse;
using kavrel::test::HttpTestServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Console lines without the progress bar's redrawn lines.
std::vector<std::string> console_lines(const std::string& output) {
  // The bar redraws itself with carriage returns, so all its states up to the next newline come
  // back from getline as one line, which is dropped whole. Output that ends in a blank line yields
  // a final empty string, which is why expected lists end with "".
  std::vector<std::string> lines;
  std::stringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find('\r') == std::string::npos) lines.push_back(line);
  }
  return lines;
}

// Each state of the progress bar as drawn.
std::vector<std::string> progress_frames(const std::string& output) {
  std::vector<std::string> frames;
  std::size_t pos = 0;
  // A frame is the text between one '\r' and the next '\r' or '\n'. For "\ra\rb\n" the frames are
  // "a" and "b".
  while ((pos = output.find('\r', pos)) != std::string::npos) {
    const std::size_t end = output.find_first_of("\r\n", pos + 1);
    // When the output ends without a terminator, `end` is npos and the length becomes a huge
    // number, which substr cuts down to the rest of the string.
    frames.push_back(output.substr(pos + 1, end - pos - 1));
    // Stay on the terminator instead of stepping past it: if it is a '\r', it also opens the next
    // frame and the next find must see it.
    pos = end;
    if (pos == std::string::npos) break;
  }
  return frames;
}

}  // namespace

// Model hubs answer with a redirect to their storage.
TEST_F(Download, FollowsRedirectsAndStoresTheBody) {
  // The redirect carries a body of its own, which must not end up in the stored file. Its Location
  // has no host, so the client has to resolve it against the address it asked first.
  HttpTestServer server([&](const HttpRequest& r) -> HttpResponse {
    if (r.path == "/hub/file") return {302, {{"Location", "/storage/file?sig=1"}}, "see elsewhere"};
    return HttpTestServer::serve_file(r, body_);
  });
  const auto result = download(server.url("/hub/file"), destination_);
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(read_file(destination_), body_);
  EXPECT_FALSE(fs::exists(part_));
  const auto requests = server.requests();
  // Stop here if the count is wrong, because the lines below index both requests.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path, "/storage/file?sig=1");
  // No partial file existed, so neither request may ask for a range; header() returns an empty
  // string for a header that was not sent.
  EXPECT_EQ(requests[0].header("range"), "");
  EXPECT_EQ(requests[1].header("range"), "");
}

// A partial file is resumed with a range; the bar starts where it left off
// and never takes more than 80 columns.
TEST_F(Download, ResumesAPartialFileWithAByteRange) {
  // Half of the 2,000,000 byte body, taken from its start so that the resumed remainder joins up
  // with it.
  write_file(part_, body_.substr(0, 1'000'000));
  HttpTestServer server([&](const HttpRequest& r) { return HttpTestServer::serve_file(r, body_); });
  const auto result = download(server.url("/file"), destination_);
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(read_file(destination_), body_);
  ASSERT_EQ(server.requests().size(), 1u);
  // The range is open-ended and starts at the size of the partial file. serve_file answers it with
  // 206 and the remaining 1,000,000 bytes.
  EXPECT_EQ(server.requests()[0].header("range"), "bytes=1000000-");

  const auto frames = progress_frames(result.out);
  ASSERT_FALSE(frames.empty());
  // The percentage counts bytes already on disk: 1,000,000 of 2,000,000 gives 50% in the first
  // frame, although this run has fetched next to nothing yet.
  EXPECT_THAT(frames.front(), HasSubstr(" 50%|"));
  EXPECT_THAT(frames.front(), HasSubstr("file.gguf"));
  EXPECT_THAT(frames.back(), HasSubstr("100%|"));
  // size() counts bytes, so a character that takes several bytes makes this limit stricter than 80
  // columns, never looser.
  for (const auto& frame : frames) EXPECT_LE(frame.size(), 80u) << frame;
}

// A partial file that is already whole gets 416; the download starts over.
TEST_F(Download, RangeNotSatisfiableStartsOver) {
  // With the whole body in the partial file, the range starts at 2,000,000, which is the body's
  // size and one past its last byte, so serve_file answers 416.
  write_file(part_, body_);
  HttpTestServer server([&](const HttpRequest& r) { return HttpTestServer::serve_file(r, body_); });
  EXPECT_TRUE(download(server.url("/file"), destination_).ok);
  EXPECT_EQ(read_file(destination_), body_);
  const auto requests = server.requests();
  // The retry belongs to the same call: the first request gets the 416 and the second asks for the
  // whole file without a range.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("range"), "bytes=2000000-");
  EXPECT_EQ(requests[1].header("range"), "");
}

// A broken transfer keeps what arrived; the next run fetches only the rest.
TEST_F(Download, DroppedConnectionIsResumedByTheNextRun) {
  // The handler holds this by reference, so one server plays both the failing and the working run.
  // It is switched between the two downloads.
  bool drop = true;
  HttpTestServer server([&](const HttpRequest& r) {
    HttpResponse response = HttpTestServer::serve_file(r, body_);
    // The server still announces the full 2,000,000 bytes in Content-Length, so the client can
    // tell that a body ending after 700,000 is incomplete.
    if (drop) response.drop_after = 700'000;
    return response;
  });
  const auto first = download(server.url("/file"), destination_);
  EXPECT_FALSE(first.ok);
  EXPECT_THAT(first.out, HasSubstr("\n\n  Download failed: "));
  EXPECT_FALSE(fs::exists(destination_));
  ASSERT_TRUE(fs::exists(part_));
  // The exact size matters: a byte received but not written would be fetched again, and a wrong
  // count would shift everything the next run appends.
  EXPECT_EQ(fs::file_size(part_), 700'000u);

  drop = false;
  EXPECT_TRUE(download(server.url("/file"), destination_).ok);
  // back() is the second run's request. It starts at offset 700,000, so the server sends 1,300,000
  // bytes and the joined file must equal the body.
  EXPECT_EQ(server.requests().back().header("range"), "bytes=700000-");
  EXPECT_EQ(read_file(destination_), body_);
}

// The 404 comes with a body, and that text must not be stored under the model's name. The status
// has to appear in the message so that the user can tell a wrong address from a network problem.
TEST_F(Download, ErrorStatusIsAFailure) {
  HttpTestServer server([&](const HttpRequest&) { return HttpResponse{404, {}, "no such file"}; });
  const auto result = download(server.url("/missing"), destination_);
  EXPECT_FALSE(result.ok);
  EXPECT_THAT(result.out, HasSubstr("  Download failed: "));
  EXPECT_THAT(result.out, HasSubstr("404"));
  EXPECT_FALSE(fs::exists(destination_));
}

// The server is created only to obtain a port that was just free. Leaving the inner scope stops
// its thread and closes the listener, so the connection attempt finds nobody there.
TEST_F(Download, UnreachableServerIsAFailure) {
  std::string url;
  {
    HttpTestServer server([&](const HttpRequest&) { return HttpResponse{}; });
    url = server.url("/file");
  }  // nothing listens on that port any more
  const auto result = download(url, destination_);
  EXPECT_FALSE(result.ok);
  EXPECT_THAT(result.out, HasSubstr("  Download failed: "));
}

// A server that ignores the range sends the whole file: it replaces the
// partial content instead of being appended to it.
TEST_F(Download, WholeBodyAnsweringARangeReplacesThePartialFile) {
  // The filler differs from the body's beginning, so a file that kept these 1000 bytes in front of
  // the new content would fail the final comparison.
  write_file(part_, std::string(1000, 'x'));
  HttpTestServer server([&](const HttpRequest&) { return HttpResponse{200, {}, body_}; });
  EXPECT_TRUE(download(server.url("/file"), destination_).ok);
  EXPECT_EQ(server.requests()[0].header("range"), "bytes=1000-");
  EXPECT_EQ(read_file(destination_), body_);
}

// A regular file sits where the models directory has to be, so the destination cannot be created.
// Such a local error reaches the caller as an exception, whereas the network failures above come
// back as a result with ok == false.
TEST_F(Download, LocalFailureIsNotSwallowed) {
  write_file(home_.root() / "models", "a file where the directory should be");
  HttpTestServer server([&](const HttpRequest& r) { return HttpTestServer::serve_file(r, body_); });
  EXPECT_ANY_THROW(download(server.url("/file"), destination_));
}

TEST(Sha256, MatchesAKnownDigest) {
  kavrel::test::TempHome home;
  write_file(home.root() / "abc", "abc");
  EXPECT_EQ(kavrel::_sha256sum(home.root() / "abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The odd size makes the last read a short one: 4 MiB, 4 MiB, then 1 MiB and 17 bytes. Hashing a
  // full buffer at the end would change the digest.
  const std::string big = random_bytes(9 * 1024 * 1024 + 17, 3);  // spans several 4 MiB reads
  write_file(home.root() / "big", big);
  EXPECT_EQ(kavrel::_sha256sum(home.root() / "big"), sha256_hex(big));
}

// ------------------------------------------------------------- provisioning --

namespace {

// Runs the provisioning of all three models against a local server. One index ties everything
// together: 0 is the text model, 1 the vision model and 2 its projector, in the registry as well
// as in bodies_, paths_, names_, keys_ and missing_.
class Provisioning : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = kavrel::load_config();
    registry_ = kavrel::model_registry({server_.base_url(), "text-owner", "vision-owner"});
    // The served bodies are random bytes, so the registry's digests are replaced with theirs;
    // otherwise each download would be rejected as corrupt.
    for (std::size_t i = 0; i < 3; ++i) registry_[i].sha256 = sha256_hex(bodies_[i]);
  }

  // Runs on the server's thread. A path that matches none of the three gets 404, so a wrongly
  // built URL shows up as a failed download.
  HttpResponse answer(const HttpRequest& r) {
    for (std::size_t i = 0; i < 3; ++i) {
      if (r.path == paths_[i]) {
        if (missing_[i]) return {404, {}, "not found"};
        return HttpTestServer::serve_file(r, bodies_[i]);
      }
    }
    return {404, {}, "unknown"};
  }

  fs::path default_path(std::size_t i) const { return home_.data_dir() / "models" / names_[i]; }

  // Returns whether the text model is ready, then whether vision is, and leaves everything printed
  // in out_. Each call replaces the output of the one before.
  std::pair<bool, bool> provision(bool force = false) {
    ::testing::internal::CaptureStdout();
    auto result = kavrel::ensure_models_present(config_, force, registry_);
    out_ = ::testing::internal::GetCapturedStdout();
    return result;
  }

  kavrel::test::TempHome home_;
  // Each body is larger than 1 MiB, so a finished download passes the size check. Sizes and
  // contents differ, so a file stored under the wrong name is noticed.
  const std::vector<std::string> bodies_ = {random_bytes(1'600'000, 1), random_bytes(1'300'000, 2),
                                            random_bytes(1'200'000, 3)};
  const std::vector<std::string> paths_ = {
      "/text-owner/Phi-4-mini-instruct-GGUF/resolve/main/Phi-4-mini-instruct-Q4_K_M.gguf",
      "/vision-owner/MiniCPM-V-2_6-GGUF/resolve/main/MiniCPM-V-2_6-Q4_K_M.gguf",
      "/vision-owner/MiniCPM-V-2_6-GGUF/resolve/main/mmproj-model-f16.gguf"};
  const std::vector<std::string> names_ = {"Phi-4-mini-instruct-Q4_K_M.gguf", "ggml-model-Q4_K_M.gguf",
                                           "mmproj-model-f16.gguf"};
  const std::vector<std::string> keys_ = {"model_path", "vision_model_path", "vision_projector_path"};
  bool missing_[3] = {false, false, false};
  // Declared after the data that answer() reads. Members are built in order and destroyed in
  // reverse, so the server's thread starts after that data exists and is joined before it goes
  // away.
  HttpTestServer server_{[this](const HttpRequest& r) { return answer(r); }};
  kavrel::Config config_;
  std::vector<kavrel::ModelEntry> registry_;
  std::string out_;
};

}  // namespace

TEST_F(Provisioning, EverythingInPlaceCostsNothing) {
  for (std::size_t i = 0; i < 3; ++i) {
    const fs::path elsewhere = home_.root() / "mine" / names_[i];
    write_file(elsewhere, "");
    // Extending an empty file gives it the required size without writing content. Exactly the
    // minimum must be enough, and the paths lie outside the default location.
    fs::resize_file(elsewhere, kavrel::MIN_MODEL_SIZE_BYTES);
    config_[keys_[i]] = elsewhere.string();
  }
  EXPECT_TRUE(kavrel::_all_ok(config_));
  // No output and no requests: a start with usable files neither prints the setup banner nor
  // contacts the server.
  EXPECT_EQ(provision(), std::make_pair(true, true));
  EXPECT_EQ(out_, "");
  EXPECT_TRUE(server_.requests().empty());
}

// Starts from an empty configuration and changes one path at a time, so each expectation turns on
// a single file.
TEST(AllOk, NeedsThreeUsableFiles) {
  kavrel::test::TempHome home;
  kavrel::Config config = kavrel::Config::object();
  EXPECT_FALSE(kavrel::_all_ok(config));
  const fs::path big = home.root() / "big.gguf", small = home.root() / "small.gguf";
  write_file(big, "");
  fs::resize_file(big, kavrel::MIN_MODEL_SIZE_BYTES);
  write_file(small, std::string(200 * 1024, 'x'));
  // Blanks around a configured path are ignored, since this entry must count as usable once the
  // projector is fixed.
  config["model_path"] = " " + big.string() + " ";
  config["vision_model_path"] = big.string();
  config["vision_projector_path"] = small.string();
  EXPECT_FALSE(kavrel::_all_ok(config));
  config["vision_projector_path"] = big.string();
  EXPECT_TRUE(kavrel::_all_ok(config));
  // A path of nothing but blanks counts as not set, even though the other two files are still
  // usable.
  config["model_path"] = "   ";
  EXPECT_FALSE(kavrel::_all_ok(config));
}

// A configured path that names a missing file is pointed at the file in the
// default location, and the configuration is saved.
TEST_F(Provisioning, CorrectsPathsToFilesAlreadyAtTheDefaultLocation) {
  for (std::size_t i = 0; i < 3; ++i) write_file(default_path(i), bodies_[i]);
  config_["model_path"] = (home_.root() / "gone.gguf").string();
  config_["vision_model_path"] = "";
  EXPECT_EQ(provision(), std::make_pair(true, true));
  EXPECT_EQ(out_, "  \u2713 Config updated with correct model paths.\n\nAll models ready.\n\n");
  EXPECT_TRUE(server_.requests().empty());
  // Reading the configuration back shows that it was saved; the last check shows that the caller's
  // own object was updated too.
  const auto saved = kavrel::load_config();
  EXPECT_EQ(saved["model_path"], default_path(0).string());
  EXPECT_EQ(saved["vision_model_path"], default_path(1).string());
  EXPECT_EQ(config_["model_path"], default_path(0).string());
}

// First start: all three fetched into the default location; the projector's
// digest is wrong, so it is deleted and the service runs text-only.
TEST_F(Provisioning, FirstRunDownloadsVerifiesAndRejectsACorruptFile) {
  registry_[2].sha256 = std::string(64, '0');
  // Vision needs both its model and its projector, so the rejected projector turns the second
  // value false although the vision model itself was verified.
  EXPECT_EQ(provision(), std::make_pair(true, false));

  // The message shortens digests to their first 12 hex digits.
  const std::string got = sha256_hex(bodies_[2]).substr(0, 12);
  // The whole text is compared, blank lines included. Sizes are rounded to whole megabytes:
  // 1,600,000 bytes prints as 2 MB and 1,300,000 as 1 MB. The 8.2 GB total cannot come from the
  // served bodies, which add up to about 4 MB.
  EXPECT_THAT(
      console_lines(out_),
      ElementsAre("", "=== Kavrel \u2014 Model Setup ===", "Downloading 3 model file(s) (~8.2 GB total).", "",
                  "  Downloading Phi-4-mini (text LLM)...", "  \u2192 " + default_path(0).string(),
                  "  \u2713 Phi-4-mini-instruct-Q4_K_M.gguf (2 MB, checksum verified)", "",
                  "  Downloading MiniCPM-V 2.6 (vision LLM, Q4_K_M)...",
                  "  \u2192 " + default_path(1).string(),
                  "  \u2713 ggml-model-Q4_K_M.gguf (1 MB, checksum verified)", "",
                  "  Downloading MiniCPM-V 2.6 (vision projector)...", "  \u2192 " + default_path(2).string(),
                  "  \u2717 Checksum mismatch for mmproj-model-f16.gguf (got " + got +
                      "\u2026, expected 000000000000\u2026) \u2014 deleting corrupt file.",
                  "", "  \u2717 Failed to download mmproj-model-f16.gguf", "",
                  "  \u2713 Config updated with correct model paths.", "",
                  "\u26a0  Vision model unavailable. Kavrel will run in text-only mode.", ""));
  EXPECT_EQ(read_file(default_path(0)), bodies_[0]);
  EXPECT_EQ(read_file(default_path(1)), bodies_[1]);
  EXPECT_FALSE(fs::exists(default_path(2)));
  // The partial file must be gone as well, or the next run would resume from the corrupt bytes.
  EXPECT_FALSE(fs::exists(default_path(2).string() + ".part"));
  // The vision model is published under another name than it is stored as.
  EXPECT_EQ(server_.requests()[1].path, paths_[1]);
}

// A failed text model does not end the run: the two vision files are still fetched, so the second
// value stays true while the first is false.
TEST_F(Provisioning, MissingTextModelIsReported) {
  missing_[0] = true;
  EXPECT_EQ(provision(), std::make_pair(false, true));
  const auto lines = console_lines(out_);
  EXPECT_THAT(lines, ::testing::Contains("  \u2717 Failed to download Phi-4-mini-instruct-Q4_K_M.gguf"));
  // Guards the iterator arithmetic below, which would step before the beginning of a shorter list.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(lines.end() - 3, lines.end()),
              ElementsAre("\u2717  Required text model download failed.",
                          "   Check your internet connection and re-run to resume.", ""));
}

// A file below 1 MiB is not a model: it is fetched again and replaced.
TEST_F(Provisioning, TooSmallFileIsDownloadedAgain) {
  write_file(default_path(0), std::string(200 * 1024, 'x'));
  write_file(default_path(1), bodies_[1]);
  write_file(default_path(2), bodies_[2]);
  EXPECT_EQ(provision(), std::make_pair(true, true));
  // Both the count and the total cover just the files that need fetching, here the text model
  // alone.
  EXPECT_THAT(out_, HasSubstr("Downloading 1 model file(s) (~2.5 GB total).\n"));
  EXPECT_EQ(read_file(default_path(0)), bodies_[0]);
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].path, paths_[0]);
}

TEST_F(Provisioning, ForceFetchesEverythingAgain) {
  // Files of exactly 1 MiB are large enough to be accepted as models, so it is the force flag that
  // causes the downloads. The filler shows afterwards whether each file was really replaced.
  for (std::size_t i = 0; i < 3; ++i) write_file(default_path(i), std::string(1 << 20, 'o'));
  EXPECT_EQ(provision(true), std::make_pair(true, true));
  EXPECT_EQ(server_.requests().size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(read_file(default_path(i)), bodies_[i]);
  EXPECT_THAT(out_, HasSubstr("Downloading 3 model file(s) (~8.2 GB total).\n"));
  EXPECT_THAT(out_, HasSubstr("All models ready.\n\n"));
}
