/*
 * Runs a search's work on one QThread at a time. Start first waits for and deletes any earlier
 * thread, and the destructor waits as well. ended is emitted after work returns or throws a
 * std::exception.
 */
#include "ui/search/search_controller.h"

#include <exception>

namespace orv::ui {

SearchController::SearchController(QObject* parent) : QObject(parent) {}

SearchController::~SearchController() { Wait(); }

void SearchController::Wait() {
  if (!thread_) return;
  thread_->wait();
  delete thread_;
  thread_ = nullptr;
}

void SearchController::Start(std::function<void()> work) {
  Wait();
  thread_ = QThread::create([this, work = std::move(work)] {
    QString error;
    try {
      work();
    } catch (const std::exception& e) {
      error = QString::fromStdString(e.what());
    }
    emit ended(error);
  });
  thread_->setObjectName("search");
  thread_->start();
}

}  // namespace orv::ui
