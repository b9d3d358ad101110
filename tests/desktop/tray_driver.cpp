// Runs a real TrayApp the way the service does, for the tray process tests:
// an orchestrator on the test's home (scripted model), the search window
// program from the directory given as the only argument. Commands on
// standard input, one per line:
//   state  -> "state <icon state|none> <visible 0|1> <width>x<height>"
//   notify TEXT -> shows TEXT as a tray notification titled "Kavrel", then
//             "balloon <plain|rich> <text>" for Qt's own balloon once it shows
//             (its message label), or "balloon none" after 3 s without one
//   quit   -> triggers the menu's "Quit" (or Ctrl+C when there is no icon)

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QSystemTrayIcon>
#include <cstdio>
#include <iostream>
#include <string>
#include <chrono>
#include <thread>

#include "common/logging.h"
#include "desktop/tray_app.h"
#include "desktop/tray_fixture.h"
#include "service/orchestrator.h"

using namespace kavrel;

int main(int argc, char** argv) {
  // As the service does: the termination signals are blocked in every thread.
  sigset_t termination;
  sigemptyset(&termination);
  sigaddset(&termination, SIGINT);
  sigaddset(&termination, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &termination, nullptr);
  setup_logging();
  set_verbose_logging(true);
  if (argc < 2) return 2;
  FileIndexerOrchestrator orchestrator(std::make_shared<test::FixedAnswerBackend>());
  TrayApp app(orchestrator, TrayOptions{argv[1], start_x11_keyboard_listener});

  std::thread([&app] {
    for (std::string line; std::getline(std::cin, line);) {
      QSystemTrayIcon* icon = app.icon();
      if (line == "state") {
        std::string reply = "state none 0 0x0";
        if (icon) {
          QMetaObject::invokeMethod(
              icon,
              [&] {
                const auto state = app.icon_state();
                const QRect geometry = icon->geometry();
                reply = std::string("state ") + (state ? to_string(*state) : "none") + " " +
                        (icon->isVisible() ? "1 " : "0 ") + std::to_string(geometry.width()) + "x" +
                        std::to_string(geometry.height());
              },
              Qt::BlockingQueuedConnection);
        }
        std::printf("%s\n", reply.c_str());
        std::fflush(stdout);
      } else if (line.rfind("notify ", 0) == 0) {
        const std::string text = line.substr(7);
        app._show_notification("Kavrel", text);
        std::string reply = "balloon none";
        for (int i = 0; i < 30 && reply == "balloon none"; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          QMetaObject::invokeMethod(
              qApp,
              [&] {
                for (QWidget* widget : QApplication::topLevelWidgets()) {
                  if (std::string(widget->metaObject()->className()) != "QBalloonTip") continue;
                  for (QLabel* label : widget->findChildren<QLabel*>()) {
                    const std::string shown = label->text().toStdString();
                    if (shown.find("x") == std::string::npos || shown == "Kavrel") continue;
                    reply = std::string("balloon ") + (label->textFormat() == Qt::PlainText ? "plain " : "rich ") +
                            shown;
                  }
                }
              },
              Qt::BlockingQueuedConnection);
        }
        std::printf("%s\n", reply.c_str());
        std::fflush(stdout);
      } else if (line == "quit") {
        if (!icon) {
          kill(getpid(), SIGINT);
          continue;
        }
        QMetaObject::invokeMethod(icon, [&app] {
          for (auto* action : app.menu()->actions()) {
            if (action->text() == "Quit") action->trigger();
          }
        });
      }
    }
  }).detach();

  app.run();
}
