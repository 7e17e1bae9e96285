#pragma once
// The countdown shown while a device restarts: six seconds, one step a second,
// then it closes itself. How it is shown and how a second passes are handed in,
// so the window shows a dialog, the command line prints, tests record.
#include <atomic>
#include <cstdint>
#include <functional>

namespace orv {

// What a restart command runs after the device accepted the restart; each
// front end shows it its own way (a dialog, a terminal line, a list row).
class RestartCountdown {
 public:
  virtual ~RestartCountdown() = default;
  virtual void Run() = 0;  // returns once the countdown is over
};

class CountdownDisplay {
 public:
  virtual ~CountdownDisplay() = default;
  virtual void Opened() {}
  virtual void ShowCount(int32_t remaining) = 0;  // "6", "5", ... "0"
  virtual void Closed() {}
};

class CountdownClock {
 public:
  virtual ~CountdownClock() = default;
  virtual void WaitMs(int32_t ms) = 0;
};

// Real clock: sleeps. Device work runs off the window's thread, so nothing
// needs to be pumped while it waits.
class SleepingWaitClock : public CountdownClock {
 public:
  void WaitMs(int32_t ms) override;
};

// Real clock that stops sleeping once *stop is set (an abort, a dialog torn
// down): the countdown then runs out at once.
class StoppableWaitClock : public CountdownClock {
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

// The countdown itself, shown through a display and timed by a clock.
class TimedCountdown : public RestartCountdown {
 public:
  // Null display: nothing shown. Null clock: SleepingWaitClock.
  explicit TimedCountdown(CountdownDisplay* display = nullptr,
                          CountdownClock* clock = nullptr);
  void Run() override;  // shows 6, then 5 .. 0 a second apart, then closes
  int32_t nCount = 6;

 private:
  CountdownDisplay* display_;
  CountdownClock* clock_;
};

}  // namespace orv
