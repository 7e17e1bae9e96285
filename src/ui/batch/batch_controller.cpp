#include "ui/batch/batch_controller.h"

#include "devices/io_mod_remote_e.h"
#include "devices/restart_countdown.h"

namespace orv::ui {
namespace {
// The device a run's thread serves: set when the runner starts the device on
// that thread (several threads with parallel jobs).
thread_local std::size_t t_runIndex = 0;
}  // namespace

// The restart countdown of the device being served on the calling thread:
// each device counts its own six seconds, several at once with parallel jobs.
class BatchController::RowCountdown : public RestartCountdown {
 public:
  explicit RowCountdown(BatchController& owner) : owner_(owner) {}
  void Run() override {
    const std::size_t i = t_runIndex;
    RunCountdown([&](int32_t n) { emit owner_.deviceCountdown(i, n); }, owner_.abort_);
  }

 private:
  BatchController& owner_;
};

BatchController::BatchController(QObject* parent) : QObject(parent) {
  qRegisterMetaType<orv::BatchResult>();
  qRegisterMetaType<orv::BatchSummary>();
  qRegisterMetaType<std::size_t>("std::size_t");
  qRegisterMetaType<int32_t>("int32_t");
  countdown_ = std::make_unique<RowCountdown>(*this);
}

BatchController::~BatchController() {
  abort_ = true;
  stop_.Request();
  Wait();
}

void BatchController::Wait() {
  if (!thread_) return;
  thread_->wait();
  delete thread_;
  thread_ = nullptr;
  for (auto& [module, own] : saved_) module->pRestartCountdown = own;
  saved_.clear();
}

void BatchController::Start(BatchJob job, std::vector<BatchDevice> devices, DeviceRoutes* routes,
                            BatchClock* clock, OperationsLog* log) {
  Wait();  // a run before has ended; its thread goes now
  abort_ = false;
  for (BatchDevice& d : devices)
    if (d.module) {
      saved_.emplace_back(d.module, d.module->pRestartCountdown);
      d.module->pRestartCountdown = countdown_.get();
    }
  if (!job.abort) job.abort = &abort_;
  BatchHooks hooks;
  hooks.started = [this](std::size_t i, bool last) {
    t_runIndex = i;
    emit deviceStarted(i, last);
  };
  hooks.verifying = [this](std::size_t i) { emit deviceVerifying(i); };
  hooks.progress = [this](std::size_t i, int32_t blocks) { emit deviceProgress(i, blocks); };
  hooks.finished = [this](std::size_t i, const BatchResult& r) { emit deviceFinished(i, r); };
  thread_ = QThread::create(
      [this, job = std::move(job), devices = std::move(devices), hooks = std::move(hooks), routes, clock,
       log]() mutable { emit runEnded(RunBatch(job, devices, stop_, hooks, routes, clock, log)); });
  thread_->setObjectName("batch run");
  thread_->start();
}

}  // namespace orv::ui
