#include "store/interrupter.h"

#include <sqlite3.h>

#include "store/sqlite.h"

namespace kavrel::sqlite {
namespace {

// Virtual machine steps between two looks at the flag: a few microseconds.
constexpr int kProgressSteps = 1000;

}  // namespace

Interrupter::~Interrupter() { detach(); }

void Interrupter::attach(Connection& connection) {
  const std::lock_guard lock(mutex_);
  db_ = connection.native_handle();
  // sqlite3_interrupt reaches only the statements running when it is called;
  // the progress handler stops the ones started after it.
  sqlite3_progress_handler(db_, kProgressSteps, &Interrupter::on_progress, this);
  if (interrupted()) sqlite3_interrupt(db_);
}

void Interrupter::detach() {
  const std::lock_guard lock(mutex_);
  if (!db_) return;
  sqlite3_progress_handler(db_, 0, nullptr, nullptr);
  db_ = nullptr;
}

void Interrupter::interrupt() {
  interrupted_.store(true, std::memory_order_release);
  const std::lock_guard lock(mutex_);
  if (db_) sqlite3_interrupt(db_);
}

int Interrupter::on_progress(void* self) { return static_cast<Interrupter*>(self)->interrupted() ? 1 : 0; }

}  // namespace kavrel::sqlite
