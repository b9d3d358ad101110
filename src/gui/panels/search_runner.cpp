#include "gui/panels/search_runner.h"

#include <exception>

#include <QMetaObject>

namespace kavrel {

SearchRunner::SearchRunner(QObject* receiver) : receiver_(receiver), thread_([this] { run(); }) {}

SearchRunner::~SearchRunner() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    waiting_.reset();
    interrupt_current_locked();
  }
  wake_.notify_one();
  thread_.join();
}

void SearchRunner::interrupt_current_locked() {
  if (current_) current_->interrupt();
}

void SearchRunner::start(Work work, Done done) {
  {
    const std::lock_guard lock(mutex_);
    waiting_ = Job{++generation_, std::move(work), std::move(done)};
    interrupt_current_locked();
  }
  busy_ = true;
  wake_.notify_one();
}

void SearchRunner::cancel() {
  {
    const std::lock_guard lock(mutex_);
    ++generation_;
    waiting_.reset();
    interrupt_current_locked();
  }
  busy_ = false;
}

void SearchRunner::run() {
  for (;;) {
    Job job;
    std::shared_ptr<sqlite::Interrupter> interrupter;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || waiting_.has_value(); });
      if (stopping_) return;
      job = std::move(*waiting_);
      waiting_.reset();
      interrupter = current_ = std::make_shared<sqlite::Interrupter>();
    }
    Records records;
    std::optional<std::string> error;
    try {
      records = job.work(*interrupter);
    } catch (const std::exception& e) {
      error = e.what();
    }
    {
      const std::lock_guard lock(mutex_);
      current_.reset();
      if (interrupter->interrupted() || job.generation != generation_) continue;
    }
    // Queued to the receiver's thread; dropped there when a newer search
    // started meanwhile, and by Qt when the receiver is gone.
    const std::uint64_t generation = job.generation;
    QMetaObject::invokeMethod(
        receiver_.data(),
        [this, generation, done = std::move(job.done), records = std::move(records),
         error = std::move(error)]() mutable {
          {
            const std::lock_guard lock(mutex_);
            if (generation != generation_) return;
          }
          busy_ = false;
          done(std::move(records), std::move(error));
        },
        Qt::QueuedConnection);
  }
}

}  // namespace kavrel
