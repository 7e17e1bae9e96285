#pragma once
// A batch run off the window's thread. The controller owns the thread the
// shared runner works on and reports every step as a signal; the dialog
// connects them queued and so only ever hears from the run on its own
// thread. Nothing here waits for the window: the restart countdown is a
// signal too.
#include <QObject>
#include <QThread>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "batch/batch_runner.h"

namespace orv::ui {

class BatchController : public QObject {
  Q_OBJECT
 public:
  explicit BatchController(QObject* parent = nullptr);
  // Ends a run under way (see Abort) and waits for its thread.
  ~BatchController() override;

  // Runs job over devices on the controller's thread. While it runs, the
  // devices' modules count their restarts down through deviceCountdown; their
  // own countdown comes back when the run has ended. routes, clock and log
  // may be null; those given must outlive the run.
  void Start(BatchJob job, std::vector<BatchDevice> devices, DeviceRoutes* routes,
             BatchClock* clock, OperationsLog* log);
  bool Running() const { return thread_ != nullptr; }
  // The stop of the run: no further device starts; those under way finish.
  StopToken& Stop() { return stop_; }
  // Set by whoever owns the run when it must end at once (the dialog goes):
  // a countdown under way runs out, the devices under way give up.
  std::atomic<bool>& AbortFlag() { return abort_; }
  // Waits until the run's thread has ended (after runEnded, or after Abort).
  void Wait();

 signals:
  void deviceStarted(std::size_t index, bool last);
  void deviceVerifying(std::size_t index);
  void deviceProgress(std::size_t index, int32_t blocks);
  // 6 down to 0 a second apart, then -1 once the countdown is over.
  void deviceCountdown(std::size_t index, int32_t remaining);
  void deviceFinished(std::size_t index, orv::BatchResult result);
  void runEnded(orv::BatchSummary summary);

 private:
  class RowCountdown;
  StopToken stop_;
  std::atomic<bool> abort_{false};
  std::unique_ptr<RowCountdown> countdown_;
  std::vector<std::pair<TIOModRemoteE*, RestartCountdown*>> saved_;
  QThread* thread_ = nullptr;
};

}  // namespace orv::ui

Q_DECLARE_METATYPE(orv::BatchResult)
Q_DECLARE_METATYPE(orv::BatchSummary)
