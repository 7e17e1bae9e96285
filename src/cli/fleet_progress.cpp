/*
 * Keeps a live picture of a device run. Callers report each device's start, block count, restart
 * countdown and finish under mu_, and those calls mostly just update active_, done_ and dirty_. On
 * a terminal a background Ticker thread redraws the block through Draw, which erases the drawn_
 * lines it printed last and prints Lines anew; Finished and Hold erase the block first so other
 * output lands above it. Without a terminal only Countdown and Finished print, as plain lines.
 * Close, which the destructor also runs, stops and joins the ticker.
 */
#include "cli/fleet_progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

namespace orv::cli {
namespace {

// Rounds to the nearest whole second and shows hours only from one hour on: 59.6 gives "01:00" and
// 3725.4 gives "1:02:05".
std::string Clock2(double seconds) {
  const long s = static_cast<long>(seconds + 0.5);
  char buf[32];
  if (s >= 3600)
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(buf, sizeof buf, "%02ld:%02ld", s / 60, s % 60);
  return buf;
}

// Returns the columns and rows of the terminal on fd; when the ioctl fails or reports no columns,
// as for a file or pipe, it falls back to 80 by 24.
std::size_t TerminalSize(int fd, std::size_t* rows) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
    *rows = ws.ws_row > 0 ? ws.ws_row : 24;
    return ws.ws_col;
  }
  *rows = 24;
  return 80;
}

}  // namespace

FleetProgress::FleetProgress(std::FILE* err, bool terminal, std::size_t total, int32_t blocksPerDevice,
                             int32_t bytesPerBlock)
    : err_(err), terminal_(terminal), total_(total), blocksPerDevice_(blocksPerDevice),
      bytesPerBlock_(bytesPerBlock) {
  if (terminal_) ticker_ = std::thread([this] { Ticker(); });
}

FleetProgress::~FleetProgress() { Close(); }

void FleetProgress::Started(std::size_t index, const std::string& mac, const std::string& ip) {
  std::lock_guard<std::mutex> g(mu_);
  active_[index] = Active{mac, ip, Clock::now()};
  dirty_ = true;
}

void FleetProgress::Blocks(std::size_t index, int32_t done) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = active_.find(index);
  if (it == active_.end()) return;
  it->second.blocks = done;
  dirty_ = true;
}

void FleetProgress::Countdown(std::size_t index, int32_t remaining) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = active_.find(index);
  if (it == active_.end()) return;
  // Without a terminal the countdown gets a single plain line when it starts (countdown going from
  // below zero to zero or more), not one line per tick.
  if (!terminal_ && remaining >= 0 && it->second.countdown < 0)
    std::fprintf(err_, "%s: waiting for the device to restart\n", it->second.mac.c_str());
  it->second.countdown = remaining;
  dirty_ = true;
}

void FleetProgress::Finished(std::size_t index, const std::string& line, std::FILE* out) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = active_.find(index);
  if (it != active_.end()) {
    if (!terminal_ && blocksPerDevice_ > 0)
      std::fprintf(err_, "%s: %d of %d blocks sent\n", it->second.mac.c_str(), it->second.blocks,
                   blocksPerDevice_);
    active_.erase(it);
  }
  ++done_;
  // Erasing before writing lets the result line take the block's place; the ticker then draws the
  // block again below it.
  if (terminal_) Erase();
  if (!line.empty() && out) {
    std::fputs(line.c_str(), out);
    std::fputc('\n', out);
    std::fflush(out);
  }
  dirty_ = true;  // the ticker redraws within 100 ms
}

void FleetProgress::Close() {
  {
    std::lock_guard<std::mutex> g(mu_);
    // Makes Close idempotent, so the destructor's call after an explicit Close does nothing.
    if (closed_) return;
    closed_ = true;
    if (terminal_) Erase();
  }
  // Notified after the lock is released and joined outside it, since the ticker needs mu_ to wake
  // and see closed_.
  cv_.notify_all();
  if (ticker_.joinable()) ticker_.join();
}

// Reads active_ and done_ without locking; Draw calls it with mu_ held.
std::vector<std::string> FleetProgress::Lines(Clock::time_point now, std::size_t width) const {
  std::vector<std::string> out;
  char buf[256];
  for (const auto& [index, a] : active_) {
    std::string line = "  " + a.mac + "  " + a.ip;
    if (a.countdown >= 0) {
      line += "  restarting " + std::to_string(a.countdown);
    } else if (blocksPerDevice_ > 0) {
      const double secs = std::chrono::duration<double>(now - a.since).count();
      // Gives the average rate since the device started: 50 blocks of 512 bytes after 10 s give
      // 2.5 KiB/s.
      const double rate = secs > 0 ? a.blocks * static_cast<double>(bytesPerBlock_) / 1024.0 / secs : 0;
      std::snprintf(buf, sizeof buf, "  block %d/%d  %3d%%  %.1f KiB/s", a.blocks, blocksPerDevice_,
                    static_cast<int>(100LL * a.blocks / blocksPerDevice_), rate);
      line += buf;
    } else {
      line += "  working";
    }
    out.push_back(std::move(line));
  }
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  std::string overall = std::to_string(done_) + "/" + std::to_string(total_) + " devices done, " +
                        Clock2(elapsed) + " elapsed, ";
  if (done_ == 0)
    overall += "estimating";
  else
    overall += "about " + Clock2(elapsed / static_cast<double>(done_) * static_cast<double>(total_ - done_)) + " left";
  out.push_back(overall);
  if (width > 0)
    for (auto& l : out)
      if (l.size() >= width) l.resize(width - 1);  // a wrapped line would spoil the redraw
  return out;
}

void FleetProgress::Erase() {
  if (drawn_ == 0) return;
  // Carriage return, cursor up drawn_ lines, then clear to the end of the screen: this removes
  // exactly the block printed last.
  std::fprintf(err_, "\r\x1b[%zuA\x1b[J", drawn_);
  std::fflush(err_);
  drawn_ = 0;
}

void FleetProgress::Hold(bool held) {
  std::lock_guard<std::mutex> g(mu_);
  if (!terminal_) return;
  held_ = held;
  if (held) Erase();
  dirty_ = true;
}

void FleetProgress::Draw() {
  if (held_) return;
  std::size_t rows = 24;
  const std::size_t cols = TerminalSize(::fileno(err_), &rows);
  std::vector<std::string> lines = Lines(Clock::now(), cols);
  // Two rows are left spare. With 10 rows and 12 lines (11 devices plus the overall line), 7
  // devices are kept, then "... and 4 more" and the overall line, 9 lines in all.
  if (lines.size() + 2 > rows && rows > 3) {
    // Keep the block on screen: the overall line and as many devices as fit.
    const std::size_t keep = rows - 3;
    const std::size_t more = lines.size() - 1 - keep;
    std::string overall = lines.back();
    lines.resize(keep);
    lines.push_back("  ... and " + std::to_string(more) + " more");
    lines.push_back(overall);
  }
  Erase();
  for (const auto& l : lines) std::fprintf(err_, "%s\n", l.c_str());
  std::fflush(err_);
  drawn_ = lines.size();
  dirty_ = false;
  lastDraw_ = Clock::now();
}

void FleetProgress::Ticker() {
  std::unique_lock<std::mutex> lk(mu_);
  while (!closed_) {
    // Waits at most 100 ms with mu_ released, so workers' reports get in between; the notify from
    // Close ends the wait early.
    cv_.wait_for(lk, std::chrono::milliseconds(100));
    if (closed_) break;
    // At most ten redraws a second; the elapsed time moves once a second.
    if (Clock::now() - lastDraw_ >= std::chrono::milliseconds(100) &&
        (dirty_ || Clock::now() - lastDraw_ >= std::chrono::seconds(1)))
      Draw();
  }
}

}  // namespace orv::cli
