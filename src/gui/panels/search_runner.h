#pragma once
// Runs the window's searches on a thread of their own, newest first: a search
// started while another runs supersedes it (the older one is interrupted and
// its results never arrive), and the results of the one that finishes are
// handed to the receiver's thread (the GUI thread) through its event loop.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QObject>
#include <QPointer>

#include <nlohmann/json.hpp>

#include "store/interrupter.h"

namespace kavrel {

class SearchRunner {
 public:
  using Records = std::vector<nlohmann::ordered_json>;
  // The search itself, run on the runner's thread; it attaches `interrupter`
  // to the connection its statements run on.
  using Work = std::function<Records(sqlite::Interrupter& interrupter)>;
  // Called on the receiver's thread with the records, or with the error's text.
  using Done = std::function<void(Records records, std::optional<std::string> error)>;

  explicit SearchRunner(QObject* receiver);
  // Interrupts the running search and waits for the thread.
  ~SearchRunner();
  SearchRunner(const SearchRunner&) = delete;
  SearchRunner& operator=(const SearchRunner&) = delete;

  // Starts `work` as soon as the thread is free, superseding whatever was
  // started before: only the newest search's `done` is ever called.
  void start(Work work, Done done);
  // Drops the running and waiting searches without starting another.
  void cancel();
  // Whether a search started last has not reported yet.
  bool busy() const { return busy_; }

 private:
  struct Job {
    std::uint64_t generation = 0;
    Work work;
    Done done;
  };
  void run();
  void interrupt_current_locked();

  QPointer<QObject> receiver_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<Job> waiting_;
  std::shared_ptr<sqlite::Interrupter> current_;  // of the search running now
  std::uint64_t generation_ = 0;                  // of the newest search started
  bool stopping_ = false;
  bool busy_ = false;  // GUI thread only
  std::thread thread_;
};

}  // namespace kavrel
