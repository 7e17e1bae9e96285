#pragma once
// A record of device entries that writes down what it is asked instead of
// touching the host's tables: the one stand-in for routes in the batch
// runner's tests and the window's.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "host/routes.h"

namespace orv {

struct RouteLog {
  std::mutex mutex;  // batch runs add from their worker threads
  std::vector<std::tuple<std::string, std::string, std::string>> adds;  // interface, device, MAC
  std::vector<std::string> events;                                      // "add IP" / "remove IP"
  std::atomic<int> removeAll{0};
  std::string refusal;  // when set, every addition fails with this reason
  // Called with each event as it is recorded (under the log's lock).
  std::function<void(const std::string& event)> onEvent;
};

class RecordedRoutes : public DeviceRoutes {
 public:
  explicit RecordedRoutes(RouteLog& log) : log_(log) {}
  bool AddDeviceRoute(const std::string& local, const std::string& device, const std::string& mac,
                      std::string* error, int) override {
    std::lock_guard<std::mutex> g(log_.mutex);
    log_.adds.emplace_back(local, device, mac);
    Event("add " + device);
    if (error) *error = log_.refusal;
    return log_.refusal.empty();
  }
  bool RemoveDeviceRoute(const std::string& device) override {
    std::lock_guard<std::mutex> g(log_.mutex);
    Event("remove " + device);
    return true;
  }
  void RemoveAllDeviceRoutes() override { ++log_.removeAll; }

 private:
  void Event(const std::string& e) {
    log_.events.push_back(e);
    if (log_.onEvent) log_.onEvent(e);
  }
  RouteLog& log_;
};

}  // namespace orv
