// The settings dialog on a real config.json in a temporary home: loading,
// writing back, the save failures that leave the file alone, and the
// background reindex after "Re-index All Files".

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "gui/dialogs/settings_dialog.h"
#include "gui/gui_test_support.h"
#include "gui/reindex_runner.h"
#include "store/config_loader.h"

namespace kavrel::test {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are, so two reads can be compared exactly. A file that
// cannot be opened gives an empty string, not an error.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SettingsDialogTest : public ::testing::Test {
 protected:
  // Starts from the defaults and adds one watched folder, since a save with none is refused. An
  // override replaces its whole top-level value; nested objects and arrays are not merged.
  void write_config(const json& overrides) {
    json config = get_default_config();
    config["watched_folders"] = json::array({home_.docs().string()});
    for (const auto& [key, value] : overrides.items()) config[key] = value;
    fs::create_directories(config_path().parent_path());
    std::ofstream(config_path()) << config.dump(2);
  }
  fs::path config_path() const { return get_user_config_path(); }
  // Reads the file again at each call, so it shows what is on disk and not what the dialog holds.
  // It throws if the file is not valid JSON.
  json saved() const { return json::parse(read_text(config_path())); }

  // Controls are found by object name, so renaming one in the dialog makes these helpers return
  // null.
  QLineEdit* line(SettingsDialog& d, const char* name) { return d.findChild<QLineEdit*>(name); }
  QCheckBox* check(SettingsDialog& d, const QString& name) { return d.findChild<QCheckBox*>(name); }

  GuiHome home_;
};

// The whole text must be one integer once the outer blanks are gone: " +12 " gives 12, while "1 2"
// and "12abc" give no value rather than a partial 1 or 12.
TEST(WholeNumbers, SignAndBlanksAllowedNothingElse) {
  EXPECT_EQ(parse_whole_number(" +12 "), 12);
  EXPECT_EQ(parse_whole_number("-3"), -3);
  EXPECT_EQ(parse_whole_number("0"), 0);
  for (const char* bad : {"", " ", "2.5", "1e3", "12abc", "1 2", "0x10"})
    EXPECT_FALSE(parse_whole_number(bad).has_value()) << bad;
}

TEST_F(SettingsDialogTest, LoadsEveryControlAndWritesBackInPlace) {
  // Several values do not fit their controls: extensions and an alert type without a tick box,
  // more layers than the slider allows, and a day that does not exist. Each must load into
  // something usable, and the keys at the end must survive the save.
  write_config({{"file_extensions", json::array({".txt", ".pdf", ".heic", ".webp"})},
                {"gpu_layers", 64},
                {"use_gpu", false},
                {"model_path", "models/custom.gguf"},
                {"alert_types", json::array({"passport", "visa", "lease"})},
                {"digest_day", "Funday"},
                {"indexing_schedules",
                 json::array({{{"from_hour", 2}, {"to_hour", 5}}, {{"from_hour", 7}, {"to_hour", 9}}})},
                {"command_port", 43123},
                {"service_added_key", "kept"}});
  int saved_calls = 0;
  SettingsDialog dialog([&] { ++saved_calls; });
  EXPECT_EQ(dialog.windowTitle(), "Settings – kavrel");

  EXPECT_TRUE(check(dialog, "ext_.txt")->isChecked());
  EXPECT_FALSE(check(dialog, "ext_.md")->isChecked());
  const QString custom = line(dialog, "custom_extensions")->text();
  // Either order is accepted, as the order of the custom extensions is not part of what is tested.
  EXPECT_TRUE(custom == ".heic, .webp" || custom == ".webp, .heic") << custom.toStdString();
  auto* slider = dialog.findChild<QSlider*>("gpu_layers");
  EXPECT_EQ(slider->value(), 40) << "held within the slider's range";
  EXPECT_FALSE(slider->isEnabled()) << "GPU off";
  EXPECT_EQ(dialog.findChild<QLabel*>("gpu_layers_label")->text(), "40 layers");
  // Turning the GPU on frees the slider. Zero layers is shown as automatic, and the slider then
  // goes back to 40, the value expected in the file later.
  check(dialog, "use_gpu")->setChecked(true);
  EXPECT_TRUE(slider->isEnabled());
  slider->setValue(0);
  EXPECT_EQ(dialog.findChild<QLabel*>("gpu_layers_label")->text(), "0 layers (auto)");
  slider->setValue(40);
  // An unknown day falls back to Monday.
  EXPECT_EQ(dialog.findChild<QComboBox*>("digest_day")->currentText(), "Monday");
  EXPECT_EQ(line(dialog, "range2_from")->text(), "7");
  EXPECT_EQ(line(dialog, "range2_to")->text(), "9");
  // passport and visa have tick boxes of their own, so only lease is left for the text field.
  EXPECT_EQ(line(dialog, "custom_alert_types")->text(), "lease");
  // The relative path in the file is shown resolved against the user data directory.
  EXPECT_EQ(line(dialog, "model_path")->text().toStdString(),
            (get_user_data_dir() / "models/custom.gguf").string());

  // Edits: .pdf unticked and typed without its dot; visa typed again; hours
  // out of range or not numbers; blanks around a whole number.
  check(dialog, "ext_.pdf")->setChecked(false);
  // Ticked extensions are written first, then the typed ones in order. The typed .txt is dropped
  // as a duplicate of the ticked one, the blank entry disappears, and "pdf" is kept without a dot,
  // giving .txt, pdf, .heic.
  line(dialog, "custom_extensions")->setText("pdf, .txt, , .heic");
  line(dialog, "custom_alert_types")->setText("visa, lease");
  // Schedule hours are corrected, not refused: 30 is held to 23, and "abc" and the empty field
  // both become 0. The digest hour behaves differently, as the next test shows: 30 there stops the
  // save.
  line(dialog, "range1_from")->setText("3");
  line(dialog, "range1_to")->setText("30");
  line(dialog, "range2_from")->setText("abc");
  line(dialog, "range2_to")->setText("");
  line(dialog, "context_size")->setText(" +4096 ");
  line(dialog, "ignore_extensions")->setText(".tmp, , .bak ");
  dialog.findChild<QComboBox*>("digest_day")->setCurrentText("Friday");
  {
    // Supplies the answers for the message boxes, in order, and records their titles and texts. It
    // has to exist before the click, because the handler opens its box before it returns.
    MessageBoxAnswers ok({QMessageBox::Ok});
    dialog._on_save_clicked();
    EXPECT_EQ(ok.titles, QStringList{"Saved"});
    EXPECT_EQ(ok.texts, QStringList{"Settings saved successfully!"});
  }
  EXPECT_EQ(saved_calls, 1);
  EXPECT_EQ(dialog.result(), QDialog::Accepted);

  const json file = saved();
  EXPECT_EQ(file["file_extensions"], json::array({".txt", "pdf", ".heic"}));
  // Unlike the extensions, alert types are not checked for duplicates: visa is both ticked and
  // typed, so it is written twice.
  EXPECT_EQ(file["alert_types"], json::array({"passport", "visa", "visa", "lease"}));
  EXPECT_EQ(file["indexing_schedules"],
            json::parse(R"([{"from_hour": 3, "to_hour": 23}, {"from_hour": 0, "to_hour": 0}])"));
  EXPECT_EQ(file["gpu_layers"], 40);
  EXPECT_EQ(file["use_gpu"], true);
  EXPECT_EQ(file["context_size"], 4096);
  EXPECT_EQ(file["ignore_extensions"], json::array({".tmp", ".bak"}));
  EXPECT_EQ(file["digest_day"], "Friday");
  // Keys this test never edits are carried through the save, so values added by another program
  // are not lost.
  EXPECT_EQ(file["command_port"], 43123);
  EXPECT_EQ(file["service_added_key"], "kept");
  // The loader's absolute paths are what is written.
  EXPECT_EQ(file["model_path"], (get_user_data_dir() / "models/custom.gguf").string());
  EXPECT_EQ(file["digest_last_sent_path"], (get_user_data_dir() / "digest_last_sent.json").string());
  EXPECT_EQ(file["database_path"], (get_user_data_dir() / "file_index.db").string());
}

TEST_F(SettingsDialogTest, FailedSavesShowTheReasonAndLeaveTheFileAlone) {
  // Each edit spoils one setting of a config that would otherwise save; the message is compared in
  // full.
  struct Case {
    const char* name;
    std::function<void(SettingsDialog&)> edit;
    QString message;
  };
  const std::vector<Case> cases = {
      {"no folders",
       [](SettingsDialog& d) {
         // The config holds a single watched folder, so removing the first one empties the list.
         d._remove_folder(QString::fromStdString(d.config()["watched_folders"][0].get<std::string>()));
       },
       "Failed to save settings: watched_folders cannot be empty"},
      {"overnight range",
       [this](SettingsDialog& d) {
         // 22 to 6 is refused because the start is after the end; it is not read as running past
         // midnight.
         line(d, "range1_from")->setText("22");
         line(d, "range1_to")->setText("6");
       },
       "Failed to save settings: indexing_schedules: from_hour must not be after to_hour (overnight ranges "
       "are not "
       "supported)"},
      {"fractional size", [this](SettingsDialog& d) { line(d, "max_file_size_mb")->setText("2.5"); },
       "Failed to save settings: max_file_size_mb must be a whole number, got '2.5'"},
      {"digest hour 30", [this](SettingsDialog& d) { line(d, "digest_hour")->setText("30"); },
       "Failed to save settings: digest_hour must be between 0 and 23"},
      {"no extensions",
       [this](SettingsDialog& d) {
         // Both sources have to be emptied, as either one alone would supply an extension. The
         // text " , " splits into two blank entries, which count as none.
         for (const QString& e : COMMON_EXTENSIONS) check(d, "ext_" + e)->setChecked(false);
         line(d, "custom_extensions")->setText(" , ");
       },
       "Failed to save settings: file_extensions cannot be empty"},
  };
  write_config({});
  // Taken once for the whole loop: since each failed save must leave these bytes alone, every case
  // starts from the same config.
  const std::string before = read_text(config_path());
  for (const auto& c : cases) {
    int saved_calls = 0;
    SettingsDialog dialog([&] { ++saved_calls; });
    c.edit(dialog);
    MessageBoxAnswers ok({QMessageBox::Ok});
    dialog._on_save_clicked();
    ASSERT_EQ(ok.titles.size(), 1) << c.name;
    EXPECT_EQ(ok.titles[0], "Error") << c.name;
    EXPECT_EQ(ok.texts[0], c.message) << c.name;
    EXPECT_EQ(saved_calls, 0) << c.name;
    EXPECT_NE(dialog.result(), QDialog::Accepted) << c.name;
    EXPECT_EQ(read_text(config_path()), before) << c.name;
  }
}

TEST_F(SettingsDialogTest, FolderRowsAndEqualHoursForAnUnusedRange) {
  write_config({});
  SettingsDialog dialog;
  EXPECT_EQ(dialog.findChildren<QWidget*>("folder_row").size(), 1);
  dialog._add_folder("/srv/papers");
  // Adding the same folder again changes nothing, so the count below is 2: the documents folder
  // and /srv/papers.
  dialog._add_folder("/srv/papers");
  QCoreApplication::processEvents();
  EXPECT_EQ(dialog.config()["watched_folders"].size(), 2u);
  dialog._remove_folder(QString::fromStdString(home_.docs().string()));
  dialog._remove_folder("/srv/papers");
  // Objects released with deleteLater go away only when their DeferredDelete events are delivered,
  // and processEvents does not do that here. They are flushed by type before the children are
  // searched.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_NE(dialog.findChild<QLabel*>("no_folders_label"), nullptr);
  dialog._add_folder("/srv/papers");
  // Equal hours pass the order check, which refuses only a start after the end, and they are
  // written as typed.
  line(dialog, "range1_from")->setText("5");
  line(dialog, "range1_to")->setText("5");
  ASSERT_TRUE(dialog._save());
  EXPECT_EQ(saved()["watched_folders"], json::array({"/srv/papers"}));
  EXPECT_EQ(saved()["indexing_schedules"][0], json::parse(R"({"from_hour": 5, "to_hour": 5})"));
}

TEST_F(SettingsDialogTest, BrokenFileFallsBackToDefaultsAndSavingReplacesIt) {
  fs::create_directories(config_path().parent_path());
  std::ofstream(config_path()) << "{ not json";
  // Declared outside the block because the dialog is used after the message box answers are gone.
  std::unique_ptr<SettingsDialog> dialog;
  {
    // The constructor itself reports the broken file, so the answer must be ready before the
    // dialog is made.
    MessageBoxAnswers ok({QMessageBox::Ok});
    dialog = std::make_unique<SettingsDialog>();
    ASSERT_EQ(ok.titles.size(), 1);
    EXPECT_EQ(ok.titles[0], "Config Error");
    EXPECT_TRUE(ok.texts[0].startsWith("Failed to load configuration:\n")) << ok.texts[0].toStdString();
    EXPECT_TRUE(ok.texts[0].endsWith("\n\nUsing defaults."));
  }
  // With the defaults the path is still relative, whereas the path loaded from a readable file in
  // the earlier test was shown in absolute form.
  EXPECT_EQ(line(*dialog, "model_path")->text(), "models/Phi-4-mini-instruct-Q4_K_M.gguf");
  ASSERT_TRUE(dialog->_save());
  // Parsing succeeds only if the save really replaced the broken text.
  EXPECT_EQ(saved()["search_hotkey"], "ctrl+f9");
}

// "Re-index All Files" saves, then starts `kavrelcli --reindex-force` without a
// terminal; a stand-in program records how it was run.
TEST_F(SettingsDialogTest, ReindexAllSavesThenStartsTheServiceProgram) {
  write_config({});
  const fs::path bin = home_.home().root() / "bin";
  fs::create_directories(bin);
  const fs::path record = home_.home().root() / "ran.txt";
  // The script writes to a temporary name and then renames it, so the loop that waits for the
  // record cannot see it half written. The stream is a temporary, closed at the end of this
  // statement, so the script is complete before it is run.
  std::ofstream(bin / "kavrelcli") << "#!/bin/sh\n"
                                      "if [ -t 0 ]; then tty=yes; else tty=no; fi\n"
                                      "echo \"$* tty=$tty\" > '" +
                                          record.string() +
                                          ".tmp'\n"
                                          "mv '" +
                                          record.string() + ".tmp' '" + record.string() + "'\n";
  fs::permissions(bin / "kavrelcli", fs::perms::owner_all);
  // This setting belongs to no dialog and would carry over into later tests, so each test that
  // sets it clears it again.
  _set_service_program_dir(QString::fromStdString(bin.string()));

  int saved_calls = 0;
  {
    SettingsDialog declined([&] { ++saved_calls; });
    // One answer is enough: after No there must be no second box, no save and no program start.
    MessageBoxAnswers no({QMessageBox::No});
    declined._on_reindex_all_clicked();
    EXPECT_EQ(no.titles, QStringList{"Confirm Re-index"});
  }
  EXPECT_EQ(saved_calls, 0);

  SettingsDialog dialog([&] { ++saved_calls; });
  // An edit that only a save can bring to disk, proving that the reindex button writes the
  // settings first.
  line(dialog, "alert_days_ahead")->setText("90");
  // The answers are used in order: Yes to the question, then Ok to the closing message.
  MessageBoxAnswers answers({QMessageBox::Yes, QMessageBox::Ok});
  dialog._on_reindex_all_clicked();
  _set_service_program_dir({});
  EXPECT_EQ(answers.titles, (QStringList{"Confirm Re-index", "Re-index Started"}));
  EXPECT_EQ(answers.texts[1],
            "Re-indexing has been triggered.\nThe indexer will process files in the background.");
  EXPECT_EQ(saved_calls, 1);
  EXPECT_EQ(saved()["alert_days_ahead"], 90);
  // The program runs in the background, so its record appears some time after the click. The wait
  // ends after about 3 seconds (300 times 10 ms); a record still absent reads as empty and fails
  // the comparison.
  for (int i = 0; i < 300 && !fs::exists(record); ++i) QTest::qWait(10);
  EXPECT_EQ(read_text(record), "--reindex-force tty=no\n") << "all files, unchanged ones too";
}

// A program that is there but cannot be started is not reported as missing.
TEST_F(SettingsDialogTest, ReindexAllTellsAMissingProgramFromOneThatWouldNotStart) {
  write_config({});
  const fs::path bin = home_.home().root() / "bin";
  fs::create_directories(bin);
  // The directory exists but is empty, which is the missing-program case. The second half adds the
  // file without the right to execute it.
  _set_service_program_dir(QString::fromStdString(bin.string()));
  const QString program = QString::fromStdString((bin / "kavrelcli").string());
  {
    SettingsDialog dialog;
    MessageBoxAnswers answers({QMessageBox::Yes, QMessageBox::Ok});
    dialog._on_reindex_all_clicked();
    ASSERT_EQ(answers.titles, (QStringList{"Confirm Re-index", "Re-Index Error"}));
    EXPECT_EQ(answers.texts[1], "Could not find kavrelcli at:\n" + program);
  }
  std::ofstream(bin / "kavrelcli") << "#!/bin/sh\n";
  fs::permissions(bin / "kavrelcli", fs::perms::owner_read | fs::perms::owner_write);  // not executable
  {
    SettingsDialog dialog;
    MessageBoxAnswers answers({QMessageBox::Yes, QMessageBox::Ok});
    dialog._on_reindex_all_clicked();
    ASSERT_EQ(answers.titles, (QStringList{"Confirm Re-index", "Re-Index Error"}));
    // Only the start is compared, because the reason that follows the blank line may differ
    // between systems.
    EXPECT_TRUE(answers.texts[1].startsWith("Could not start kavrelcli at:\n" + program + "\n\n"))
        << answers.texts[1].toStdString();
  }
  _set_service_program_dir({});
}

}  // namespace
}  // namespace kavrel::test
