#pragma once
// Changes to the host's tables in the order they were asked for, on a thread
// of their own: one can wait up to 10 s for another run's lock, and the
// window that asks must not.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "host/routes.h"

namespace orv {

class RouteWorker {
 public:
  // `routes` must outlive the worker.
  explicit RouteWorker(DeviceRoutes& routes);
  ~RouteWorker();  // Finish()
  RouteWorker(const RouteWorker&) = delete;
  RouteWorker& operator=(const RouteWorker&) = delete;

  // AddDeviceRoute with its wait; done(ok, error) runs on the worker's thread.
  void Add(const std::string& localIP, const std::string& deviceIP, const std::string& mac, int waitMs,
           std::function<void(bool ok, const std::string& error)> done);
  // Runs `job` (given the routes) after everything asked before it.
  void Post(std::function<void(DeviceRoutes&)> job);
  // Ends the waits of work under way and of additions still queued (they
  // fail at once); removals still run.
  void StopWaiting();
  // Runs what is queued, then ends the thread. Later requests run at once
  // on the caller's thread.
  void Finish();

 private:
  void Run();
  DeviceRoutes& routes_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void(DeviceRoutes&)>> queue_;
  bool finishing_ = false;
  bool finished_ = false;
  std::thread thread_;
};

}  // namespace orv
