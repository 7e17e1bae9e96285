/*
 * Counts a restart down from 6 to 0, one step per waited second, reporting each value to an
 * optional display. The waiting goes through a clock object, so it can be a plain sleep, a
 * stoppable sleep or a test clock. RunCountdown wires a callback and a stop flag into that loop.
 */
#include "devices/restart_countdown.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace orv {

void SleepingWaitClock::WaitMs(int32_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

TimedCountdown::TimedCountdown(CountdownDisplay* display, CountdownClock* clock)
    : display_(display), clock_(clock) {}

void TimedCountdown::Run() {
  SleepingWaitClock realClock;
  CountdownClock* clock = clock_ ? clock_ : &realClock;
  // Every restart gets the full countdown, also when one object serves a
  // whole run of devices.
  nCount = 6;
  if (display_) {
    display_->Opened();
    display_->ShowCount(nCount);
  }
  while (nCount > 0) {
    clock->WaitMs(1000);
    --nCount;
    if (display_) display_->ShowCount(nCount);
  }
  if (display_) display_->Closed();
}

void StoppableWaitClock::WaitMs(int32_t ms) {
  // Sleeps in slices of at most 100 ms and checks the flag before each slice, so 250 ms becomes
  // 100, 100 and 50. Once the flag is set, waits return at once and Run reports the remaining
  // counts without pausing.
  for (int32_t left = ms; left > 0 && !stop_.load(); left -= 100)
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 100)));
}

void RunCountdown(const std::function<void(int32_t)>& show, const std::atomic<bool>& stop) {
  struct Display : CountdownDisplay {
    const std::function<void(int32_t)>& show;
    explicit Display(const std::function<void(int32_t)>& s) : show(s) {}
    void ShowCount(int32_t n) override { show(n); }
    // The close is reported as -1, after the final 0.
    void Closed() override { show(-1); }
  } display(show);
  StoppableWaitClock clock(stop);
  TimedCountdown wait(&display, &clock);
  wait.Run();
}

}  // namespace orv
