#pragma once
// What the window tests share: one QApplication for the process, a temporary
// home with its own temporary directory, an index filled through FileDatabase
// from real files, and a way to answer the next message box.

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <QTest>

#include "gui/panels/search_panel.h"
#include "store/database.h"
#include "support/temp_home.h"

namespace kavrel::test {

inline QApplication& gui_app() {
  static int argc = 1;
  static char name[] = "kavrel-tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);
  }();
  return *app;
}

// Lets the event loop run until the panel's newest search has shown its rows
// (the searches run on a thread of their own); false if it never does.
inline bool finish_search(SearchPanel& panel) {
  for (int i = 0; i < 6000 && panel.searching(); ++i) QTest::qWait(5);
  return !panel.searching();
}

// A temporary home whose index is filled from real files under docs/.
class GuiHome {
 public:
  GuiHome() {
    gui_app();
    std::filesystem::create_directories(home_.root() / "tmp");
    home_.set("TMPDIR", home_.root() / "tmp");
    std::filesystem::create_directories(docs());
  }

  TempHome& home() { return home_; }
  std::filesystem::path docs() const { return home_.root() / "docs"; }

  // Writes a file with unique content and indexes it with `metadata`.
  std::filesystem::path add_file(const std::string& name, const nlohmann::ordered_json& metadata) {
    const auto path = docs() / name;
    std::ofstream(path) << "content of " << name << " #" << ++counter_ << "\n";
    FileDatabase().upsert_file(path, metadata);
    return path;
  }

 private:
  TempHome home_;
  int counter_ = 0;
};

// Answers the next message boxes that open, in order, with the given buttons
// (checked every 10 ms), and remembers each box's title and text.
class MessageBoxAnswers : public QObject {
 public:
  explicit MessageBoxAnswers(std::vector<QMessageBox::StandardButton> buttons)
      : buttons_(std::move(buttons)) {
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { answer(); });
    timer_.start();
  }

  QStringList titles;
  QStringList texts;

 private:
  void answer() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // Boxes of successive questions may reuse one address, so the answered
    // one is marked rather than remembered.
    if (!box || box->property("answered").toBool() || !box->isVisible() ||
        titles.size() >= static_cast<int>(buttons_.size()))
      return;
    box->setProperty("answered", true);
    titles << box->windowTitle();
    texts << box->text();
    if (QAbstractButton* b = box->button(buttons_[titles.size() - 1])) {
      b->click();
    } else {
      box->done(QMessageBox::Ok);
    }
  }

  std::vector<QMessageBox::StandardButton> buttons_;
  QTimer timer_;
};

}  // namespace kavrel::test
