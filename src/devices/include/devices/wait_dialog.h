#pragma once
// The countdown shown while a device restarts: six seconds, one step a second,
// then it closes itself. How it is shown and how a second passes are handed in,
// so the window shows a dialog, the command line prints, tests record.
#include <atomic>
#include <cstdint>
#include <functional>

namespace orv {

// What a restart command shows after the device accepted the restart.
class TRestartWait {
 public:
  virtual ~TRestartWait() = default;
  virtual void ShowModal() = 0;
};

class TWaitDisplay {
 public:
  virtual ~TWaitDisplay() = default;
  virtual void Opened() {}
  virtual void ShowCount(int32_t remaining) = 0;  // "6", "5", ... "0"
  virtual void Closed() {}
};

class TWaitClock {
 public:
  virtual ~TWaitClock() = default;
  virtual void WaitMs(int32_t ms) = 0;
};

// Real clock: sleeps. Device work runs off the window's thread, so nothing
// needs to be pumped while it waits.
class SleepingWaitClock : public TWaitClock {
 public:
  void WaitMs(int32_t ms) override;
};

// Real clock that stops sleeping once *stop is set (an abort, a dialog torn
// down): the countdown then runs out at once.
class StoppableWaitClock : public TWaitClock {
 public:
  explicit StoppableWaitClock(const std::atomic<bool>& stop) : stop_(stop) {}
  void WaitMs(int32_t ms) override;

 private:
  const std::atomic<bool>& stop_;
};

// A restart countdown shown through `show` (6 down to 0, then -1 once it has
// closed), one second a step, ending early once *stop is set. For front ends
// that show the countdown of each device apart (a terminal line, a row).
void RunCountdown(const std::function<void(int32_t remaining)>& show, const std::atomic<bool>& stop);

class TfmWait : public TRestartWait {
 public:
  // Null display: nothing shown. Null clock: SleepingWaitClock.
  explicit TfmWait(TWaitDisplay* display = nullptr, TWaitClock* clock = nullptr);
  void ShowModal() override;  // shows 6, then 5 .. 0 a second apart, then closes
  int32_t nCount = 6;

 private:
  TWaitDisplay* display_;
  TWaitClock* clock_;
};

}  // namespace orv
