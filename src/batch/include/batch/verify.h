#pragma once
// Seeing devices back after a command that ends in a restart. A device's
// acknowledgement only says that it took the command; the search answer it
// sends once it runs again says what it runs (revision) and where (address).
// One searcher serves every device of a run that waits: the search port is
// single, and one round's answers serve all of them.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "inventory/io_node.h"

namespace orv {

class DeviceWatcher {
 public:
  using Clock = std::chrono::steady_clock;
  // One search round: the devices that answered. Runs on the thread of one
  // of the waiting devices, never two at once.
  using SearchRound = std::function<std::vector<IONODE>()>;

  explicit DeviceWatcher(SearchRound round, std::chrono::milliseconds pause = std::chrono::milliseconds(1000))
      : round_(std::move(round)), pause_(pause) {}

  struct Seen {
    std::optional<IONODE> last;  // the device's last answer (none: never seen)
    bool good = false;           // `good` held for it
  };
  // Waits until the device answers a round that started after this call with
  // an answer `good` accepts, or until `deadline`, or until *abort. Several
  // threads may wait at once.
  Seen WaitFor(const std::string& mac, const std::function<bool(const IONODE&)>& good, Clock::time_point deadline,
               const std::atomic<bool>* abort = nullptr);

  // Called (on the searching thread) with each answer of a device waited for.
  std::function<void(const IONODE&)> onSeen;


 private:
  struct Answer {
    uint64_t round = 0;
    IONODE node;
  };
  SearchRound round_;
  const std::chrono::milliseconds pause_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool searching_ = false;
  uint64_t started_ = 0;  // rounds begun
  Clock::time_point nextRound_{};
  std::map<std::string, int> waiting_;   // MAC -> threads waiting for it
  std::map<std::string, Answer> latest_;  // MAC -> last answer of a waited-for device
};

// What the verifying search saw of one device against what it was before
// (after: empty when it was not seen).
struct VerifyRecord {
  bool checked = false;  // the search ran for the device
  std::string revisionBefore, revisionAfter, addressBefore, addressAfter;
  double secondsBack = -1;  // from the end of the command until the answer
};

// What a run verifies, and with what limit.
struct VerifyPlan {
  bool on = false;
  int64_t timeoutMs = 90000;
  std::optional<uint16_t> expectRevision;  // upgrade: the revision the devices must run
  bool force = false;                      // upgrade devices that already run it
};

}  // namespace orv
