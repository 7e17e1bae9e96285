#pragma once
// The countdown shown while a device restarts: 6 down to 0, one step a
// second, then the dialog closes itself.
#include <QDialog>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "devices/restart_countdown.h"

class QLabel;
class QTimer;

namespace orv::ui {

class TfmWait : public QDialog {
  Q_OBJECT
 public:
  explicit TfmWait(QWidget* parent = nullptr);
  int32_t Count() const { return nCount_; }
  QTimer* Timer() const { return Timer1; }

 signals:
  // Each text lbTime shows, in order (the first is the one FormCreate shows).
  void countShown(const QString& text);

 public slots:
  void FormCreate();
  void FormActivate();
  void Timer1Timer();

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QLabel* lbTime;
  QTimer* Timer1;
  int32_t nCount_ = 6;
};

// The restart countdown the device commands show: a TfmWait over the active
// window. The window hands it to the product, which hands it to its modules.
// On the window's thread the dialog is modal; from a device thread the
// dialog is asked for by a queued signal and the thread counts its six
// seconds itself, so neither thread ever waits for the other.
class QtRestartCountdown : public QObject, public RestartCountdown {
  Q_OBJECT
 public:
  QtRestartCountdown();
  // A countdown under way on a thread runs out; waits until it has returned.
  ~QtRestartCountdown() override;
  void Run() override;

 signals:
  void countdownStarted();

 private:
  std::atomic<bool> closing_{false};
  std::mutex mutex_;
  std::condition_variable idle_;
  int running_ = 0;  // Run calls under way on device threads (mutex_)
};

}  // namespace orv::ui
