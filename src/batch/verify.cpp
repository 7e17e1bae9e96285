#include "batch/verify.h"

#include <algorithm>

namespace orv {

DeviceWatcher::Seen DeviceWatcher::WaitFor(const std::string& mac, const std::function<bool(const IONODE&)>& good,
                                           Clock::time_point deadline, const std::atomic<bool>* abort) {
  Seen seen;
  std::unique_lock<std::mutex> lk(mu_);
  // Only rounds that start from now on can see the device as it runs again.
  const uint64_t after = started_;
  ++waiting_[mac];
  for (;;) {
    if (auto it = latest_.find(mac); it != latest_.end() && it->second.round > after) {
      seen.last = it->second.node;
      if (good(it->second.node)) {
        seen.good = true;
        break;
      }
    }
    const auto now = Clock::now();
    if (now >= deadline || (abort && abort->load())) break;
    if (searching_ || now < nextRound_) {
      // Another thread searches, or the pause between rounds runs; look at
      // the abort flag now and then.
      const auto wake = std::min({deadline, searching_ ? now + std::chrono::milliseconds(200) : nextRound_,
                                  now + std::chrono::milliseconds(200)});
      cv_.wait_until(lk, wake);
      continue;
    }
    searching_ = true;
    const uint64_t round = ++started_;
    lk.unlock();
    std::vector<IONODE> found;
    try {
      found = round_();
    } catch (...) {
      // A round that failed saw nobody; the next one tries again.
    }
    lk.lock();
    for (IONODE& n : found) {
      if (!waiting_.count(n.szMac)) continue;
      if (onSeen) onSeen(n);
      const std::string key = n.szMac;
      latest_[key] = {round, std::move(n)};
    }
    searching_ = false;
    nextRound_ = Clock::now() + pause_;
    cv_.notify_all();
  }
  if (--waiting_[mac] == 0) {
    waiting_.erase(mac);
    latest_.erase(mac);
  }
  return seen;
}

}  // namespace orv
