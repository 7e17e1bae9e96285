/*
 * Runs changes to one DeviceRoutes on a single background thread, in the order they were posted.
 * Add and Post put jobs on queue_ under mutex_. Run takes them one at a time and calls each
 * outside the lock. Finish sets finishing_ and joins, and the thread leaves only once the queue is
 * empty. The routes object gets stop_ at construction, so StopWaiting cuts its waits short; the
 * destructor clears that pointer only after the thread has ended.
 */
#include "host/route_worker.h"

namespace orv {

RouteWorker::RouteWorker(DeviceRoutes& routes) : routes_(routes) {
  routes_.SetWaitStop(&stop_);
  thread_ = std::thread([this] { Run(); });
}

RouteWorker::~RouteWorker() {
  Finish();
  routes_.SetWaitStop(nullptr);
}

void RouteWorker::Add(const std::string& localIP, const std::string& deviceIP, const std::string& mac, int waitMs,
                      std::function<void(bool, const std::string&)> done) {
  Post([=, done = std::move(done)](DeviceRoutes& routes) {
    std::string error;
    const bool ok = routes.AddDeviceRoute(localIP, deviceIP, mac, &error, waitMs);
    if (done) done(ok, error);
  });
}

void RouteWorker::Post(std::function<void(DeviceRoutes&)> job) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (!finished_) {
      queue_.push_back(std::move(job));
      wake_.notify_one();
      return;
    }
  }
  // Once Run has returned, the job runs at once on the caller's thread, so a late Add still
  // reports through done.
  job(routes_);
}

void RouteWorker::StopWaiting() { stop_ = true; }

void RouteWorker::Finish() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (finishing_) return;
    finishing_ = true;
    wake_.notify_one();
  }
  if (thread_.joinable()) thread_.join();
}

void RouteWorker::Run() {
  for (;;) {
    std::function<void(DeviceRoutes&)> job;
    {
      std::unique_lock<std::mutex> g(mutex_);
      // A queue that still holds jobs is drained before finishing_ ends the loop.
      wake_.wait(g, [this] { return finishing_ || !queue_.empty(); });
      if (queue_.empty()) {
        finished_ = true;
        return;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job(routes_);
  }
}

}  // namespace orv
