// Single-file reindex from the window: stand-ins for the service program for
// each kind of first line, then the real kavrelcli, once handing the request
// to a running service and once reindexing the file itself.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "gui/dialogs/file_detail_dialog.h"
#include "gui/gui_test_support.h"
#include "gui/reindex_runner.h"
#include "search/engine.h"
#include "support/run_program.h"

namespace kavrel::test {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Runs ReindexRunner against a child program and checks the message boxes, the queued callback and
// how long the runner itself lives. The first fixture writes a shell script named kavrelcli and
// points the runner at its directory; the second points it at the built program and goes through
// the detail dialog. The runner reacts to its child from the event loop, so the tests keep that
// loop turning with wait_until() or a plain wait. The program directory is shared by the whole
// process, and both fixtures reset it when a test ends.
bool is_live(ReindexRunner* runner) {
  const auto& live = ReindexRunner::_live();
  return std::find(live.begin(), live.end(), runner) != live.end();
}

// Returns when the condition holds or the time is up and does not say which, so callers check the
// condition again afterwards. QTest::qWait() runs the event loop, without which the child's output
// and the runner's deletion would not be handled.
void wait_until(const std::function<bool()>& done, int timeout_ms) {
  QElapsedTimer clock;
  clock.start();
  while (!done() && clock.elapsed() < timeout_ms) QTest::qWait(20);
}

class ReindexRunnerTest : public ::testing::Test {
 protected:
  // The directory lies inside this test's home, so leaving it set would send the next test to a
  // place that belongs to a finished one.
  void TearDown() override { _set_service_program_dir({}); }

  // A stand-in named kavrelcli that runs `body` as a shell script.
  void stand_in(const std::string& body) {
    const fs::path bin = home_.home().root() / "bin";
    fs::create_directories(bin);
    // The temporary stream is closed at the end of the statement, so the script is complete before
    // it is made executable and started. Writing again replaces the former script, which lets one
    // test go through several.
    std::ofstream(bin / "kavrelcli") << "#!/bin/sh\n" << body << "\n";
    fs::permissions(bin / "kavrelcli", fs::perms::owner_all);
    _set_service_program_dir(QString::fromStdString(bin.string()));
  }

  GuiHome home_;
  // Needs home_ to be constructed already, so it has to stay declared after it.
  fs::path path_ = home_.add_file("note.txt", {{"summary", "a note"}});
};

// One script to run, and the title and text of the single message box it must lead to.
struct AnswerCase {
  const char* name;
  const char* script;
  const char* title;
  const char* text;
};

TEST_F(ReindexRunnerTest, BusyErrorAndUnexpectedOutputEndTheRunnerWithAWarning) {
  // In "busy", exec puts sleep in the place of the shell, so the child is one process that would
  // run for 30 seconds if it were not ended. "no line" prints no newline, so its text counts as an
  // answer only once the program has exited. "nothing" leaves the part after the colon empty.
  const std::vector<AnswerCase> cases = {
      {"busy", "echo 'Indexer busy'; exec sleep 30", "Re-Index Busy",
       "Another re-indexing process is already running.\nPlease try later."},
      {"no line", "printf 'partial answer'; exit 3", "Re-Index Error",
       "Unexpected output from re-index script:\npartial answer"},
      {"nothing", "exit 1", "Re-Index Error", "Unexpected output from re-index script:\n"},
      // An error reply is no success, although "token" holds "ok".
      {"error reply", "echo 'ERROR Invalid token'; sleep 1", "Re-Index Error",
       "Unexpected output from re-index script:\nERROR Invalid token"},
      // A service whose channel cannot be reached: the contact failure is passed over, the verdict decides.
      {"service unreachable",
       "echo 'Failed to contact indexer daemon: the program on 127.0.0.1:42525 could not prove that it is "
       "the "
       "indexer; nothing was sent to it'; echo 'The running indexer could not be reached on its command "
       "channel. "
       "Nothing was done.'; exit 1",
       "Re-Index Error",
       "The running indexer could not be reached on its command channel. Nothing was done."},
  };
  SearchEngine engine;
  for (const auto& c : cases) {
    stand_in(c.script);
    bool queued = false;
    auto* runner =
        new ReindexRunner(QString::fromStdString(path_.string()), nullptr, engine, [&] { queued = true; });
    // Becomes null when the runner is deleted. The runner deletes itself after a failure, so the
    // test watches it this way and must not delete it.
    QPointer<ReindexRunner> watch(runner);
    MessageBoxAnswers ok({QMessageBox::Ok});
    QElapsedTimer clock;
    clock.start();
    runner->start();
    wait_until([&] { return !watch; }, 8000);
    EXPECT_FALSE(watch) << c.name << ": the runner is finished and gone";
    // The limit of 8 seconds is far below the 30 that the busy script would sleep, so staying
    // under it means the child was ended.
    EXPECT_LT(clock.elapsed(), 8000) << c.name << ": a busy child is ended, not waited for";
    ASSERT_EQ(ok.titles.size(), 1) << c.name;
    EXPECT_EQ(ok.titles[0], c.title) << c.name;
    EXPECT_EQ(ok.texts[0], c.text) << c.name;
    // The callback belongs to the queued answer alone; a warning must not trigger it.
    EXPECT_FALSE(queued) << c.name;
  }
}

TEST_F(ReindexRunnerTest, MissingProgramIsReported) {
  // Nothing creates this directory, so the program cannot be found. The box has to appear within
  // start() itself, since the test does not turn the event loop afterwards.
  _set_service_program_dir(QString::fromStdString((home_.home().root() / "empty").string()));
  SearchEngine engine;
  MessageBoxAnswers ok({QMessageBox::Ok});
  (new ReindexRunner("/x.txt", nullptr, engine))->start();
  ASSERT_EQ(ok.titles.size(), 1);
  EXPECT_EQ(ok.titles[0], "Re-Index Error");
  EXPECT_EQ(ok.texts[0].toStdString(),
            "Could not find kavrelcli at:\n" + (home_.home().root() / "empty/kavrelcli").string());
}

// A line the runner does not know (the GPU summary of a first run) is passed
// over; the queued answer then decides, and the child is let go, not killed.
TEST_F(ReindexRunnerTest, QueuedAnswerAfterAnUnknownLineLetsTheChildRunOn) {
  const fs::path done = home_.home().root() / "child-finished";
  // $2 stands inside double quotes, so the shell fills in the child's second argument in spite of
  // the single quotes around it. The file touched a second after the answer shows that the child
  // outlived it.
  stand_in("echo 'GPU detection: no usable GPU'\necho \"OK Reindex of '$2' enqueued\"\nsleep 1\ntouch '" +
           done.string() + "'");
  SearchEngine engine;
  bool queued = false;
  auto* runner =
      new ReindexRunner(QString::fromStdString(path_.string()), nullptr, engine, [&] { queued = true; });
  MessageBoxAnswers ok({QMessageBox::Ok});
  runner->start();
  wait_until([&] { return queued; }, 5000);
  ASSERT_TRUE(queued);
  EXPECT_EQ(ok.titles, QStringList{"Re-Index"});
  EXPECT_EQ(ok.texts, QStringList{"File is queued for re-indexing.\nYou can continue working."});
  // After the queued answer the runner stays in the live list and goes on polling for the result,
  // but has already given up the child, which still has about a second to run.
  EXPECT_TRUE(is_live(runner));
  EXPECT_TRUE(runner->polling());
  EXPECT_FALSE(runner->holds_child());
  wait_until([&] { return fs::exists(done); }, 5000);
  EXPECT_TRUE(fs::exists(done)) << "the child ran to its own end";
  // This runner is still polling and has not released itself, so the test deletes it; the
  // destructor has to take it off the live list.
  delete runner;
  EXPECT_FALSE(is_live(runner));
}

TEST_F(ReindexRunnerTest, DetachedBeforeTheFirstLineReactsToNothing) {
  // The sleep keeps the answer back until detach() has been called.
  stand_in("sleep 1; echo 'OK Reindex enqueued'");
  SearchEngine engine;
  auto* runner = new ReindexRunner(QString::fromStdString(path_.string()), nullptr, engine);
  QPointer<ReindexRunner> watch(runner);
  MessageBoxAnswers ok({QMessageBox::Ok});
  runner->start();
  runner->detach();
  // Half a second longer than the script sleeps, so the answer has had time to arrive and the
  // absence of a message box means something.
  QTest::qWait(1500);
  EXPECT_TRUE(ok.titles.isEmpty());
  EXPECT_FALSE(watch) << "a detached runner that never polled is released";
}

// ---- the real service program

int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the address is still zero, which asks the system to pick a free one; getsockname()
  // then reads back which one it was.
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

class RealServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Settled device choice and model files in place: neither detection nor
    // a download runs, and nothing precedes the answer line.
    json config = get_default_config();
    config["watched_folders"] = json::array({home_.docs().string()});
    config["use_gpu"] = false;
    config["gpu_detection_version"] = 4;
    // The service and the programs that contact it all read this number from the config file, so
    // they meet on a port that was free when the test began.
    config["command_port"] = free_port();
    fs::create_directories(home_.home().config_dir());
    // Has to be on disk before any kavrelcli starts, because that is how the child process learns
    // these settings.
    std::ofstream(home_.home().config_dir() / "config.json") << config.dump(2);
    for (const char* key : {"model_path", "vision_model_path", "vision_projector_path"}) {
      const fs::path model = home_.home().data_dir() / config[key].get<std::string>();
      fs::create_directories(model.parent_path());
      std::ofstream(model).close();
      // Gives each empty file a length of 1,048,576 bytes, all zero. The files are there with a
      // size, but they are not usable models.
      fs::resize_file(model, 1 << 20);
    }
    _set_service_program_dir(QString::fromStdString(fs::path(KAVRELCLI_PATH).parent_path().string()));
    path_ = home_.add_file("report.txt", {{"summary", "quarterly report"}});
  }
  void TearDown() override { _set_service_program_dir({}); }

  // Reads through a new FileDatabase each time, so a stamp written by another process is seen. The
  // file must be in the index.
  std::string indexed_at() {
    return FileDatabase().get_file_by_path(path_)->at("indexed_at").get<std::string>();
  }

  // Reindexes through the detail dialog and waits for the window-wide signal.
  void reindex_from_dialog() {
    const std::string before = indexed_at();
    SearchEngine engine;
    // Connected before the dialog starts anything, so a fast reindex cannot send its signal
    // unheard.
    QSignalSpy reindexed(&reindex_bus(), &ReindexBus::file_reindexed);
    FileDetailDialog dialog({{"file_path", path_.string()}}, engine);
    dialog.show();
    MessageBoxAnswers answers({QMessageBox::Yes, QMessageBox::Ok});
    dialog._reindex();
    // The dialog closes on the first answer, while the signal follows only when the file has been
    // reindexed; hence two waits, the second with a longer limit.
    wait_until([&] { return dialog.result() == QDialog::Accepted; }, 20000);
    EXPECT_EQ(answers.titles, (QStringList{"Confirm Re-Index", "Re-Index"}));
    EXPECT_EQ(dialog.result(), QDialog::Accepted) << "the queued answer closes the dialog";
    wait_until([&] { return !reindexed.isEmpty(); }, 30000);
    ASSERT_EQ(reindexed.size(), 1);
    EXPECT_EQ(reindexed[0][0].toString().toStdString(), path_.string());
    // The stamp has to differ from the one read at the start, which shows that the record was
    // really written again.
    EXPECT_NE(indexed_at(), before);
  }

  GuiHome home_;
  fs::path path_;
};

TEST_F(RealServiceTest, WithoutAServiceTheProgramReindexesTheFileItself) {
  const ProgramResult direct =
      run_program(KAVRELCLI_PATH, {"--reindex-file", path_.string()}, std::chrono::seconds(60));
  // Only the first line is compared, as the program goes on to do the work and may print more. The
  // dialog run below meets the same situation and still has to end with the "Re-Index" box.
  EXPECT_EQ(direct.out.substr(0, direct.out.find('\n')),
            "No running indexer found. Running maintenance command directly...");
  reindex_from_dialog();
}

TEST_F(RealServiceTest, WithARunningServiceTheRequestIsQueuedThere) {
  QProcess service;
  service.setProgram(KAVRELCLI_PATH);
  service.setArguments({"--no-tray"});
  service.start();
  ASSERT_TRUE(service.waitForStarted(5000));
  const fs::path token = home_.home().data_dir() / "command.token";
  // The token file is the sign that the service has opened its command channel. Watching the
  // process state as well ends the wait early if the service dies, and its error output then goes
  // into the failure message.
  wait_until([&] { return fs::exists(token) || service.state() == QProcess::NotRunning; }, 60000);
  ASSERT_TRUE(fs::exists(token)) << service.readAllStandardError().toStdString();
  QTest::qWait(300);

  const ProgramResult answer = run_program(KAVRELCLI_PATH, {"--reindex-file", path_.string()});
  // Compares the whole output, so nothing may come before the answer; the settled config from
  // SetUp() is what keeps other lines away.
  EXPECT_EQ(answer.out, "OK Reindex of '" + path_.string() + "' enqueued\n");
  // Leaves time for this first request to be carried out. Its new stamp could otherwise arrive
  // after the dialog test has read the old one and pass for the dialog's own work.
  QTest::qWait(500);
  reindex_from_dialog();

  // Asks the service to stop and does not force it, so it has to shut itself down within 15
  // seconds.
  service.terminate();
  EXPECT_TRUE(service.waitForFinished(15000));
}

}  // namespace
}  // namespace kavrel::test
