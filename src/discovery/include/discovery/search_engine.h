#pragma once
// One search: broadcast the request once per cycle, hand every answer that
// arrives between cycles to answer handling, until the cycles have run out
// or the search is stopped. The engine owns no window: it reports progress
// through callbacks and is stopped through a stop token, and the clock and
// the socket are handed to it, so the same engine runs behind the search
// dialog, on the command line and in tests.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "discovery/answer_handler.h"
#include "discovery/datagram.h"

namespace orv {


// Monotonic milliseconds.
class SearchClock {
 public:
  virtual ~SearchClock() = default;
  virtual int64_t NowMs() = 0;
};

class SteadySearchClock : public SearchClock {
 public:
  int64_t NowMs() override;
};

// Why a socket operation failed.
struct SocketError {
  int err = 0;       // errno
  std::string text;  // readable reason including the errno text
};

// The datagram socket of a search.
class SearchTransport {
 public:
  enum class RecvStatus { Datagram, Timeout, Truncated, Error };
  struct RecvResult {
    RecvStatus status = RecvStatus::Error;
    std::size_t length = 0;  // bytes stored in the buffer (Datagram)
    int err = 0;
  };
  enum class OpenStage { Socket, Bind };

  virtual ~SearchTransport() = default;
  // Creates the socket and binds it to localAddr:port. On failure nothing
  // stays open and `stage`/`error` say why.
  virtual bool Open(uint32_t localAddr, uint16_t port, OpenStage& stage, SocketError& error) = 0;
  virtual bool SetBroadcast(SocketError& error) = 0;
  virtual bool SendTo(uint32_t addr, uint16_t port, std::span<const uint8_t> data, SocketError& error) = 0;
  // Waits up to timeoutMs for one datagram. A datagram longer than the
  // buffer is reported as Truncated, never as a shortened Datagram.
  virtual RecvResult Recv(std::span<uint8_t> buffer, int timeoutMs) = 0;
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  // From any thread: a Recv under way, and every later one until the next
  // Open, returns Timeout at once.
  virtual void Interrupt() {}
};

// What a search reports while it runs; every callback is optional and is
// called on the searching thread.
struct SearchProgress {
  std::function<void()> roundSent;  // a request went out; its answers come next
  std::function<void()> finished;   // the cycles have run out, or a stop was seen by the tick
  // The progress display's set-up (min, max, position, step) and one step.
  std::function<void(int, int, int, int)> progressSetup;
  std::function<void()> progressStep;
  std::function<void(bool)> stopAvailable;  // whether Stop has an effect now
};

// Why a search ended before its cycles ran.
struct SearchFailure {
  enum class Stage { None, Address, Socket, Bind };
  Stage stage = Stage::None;
  int err = 0;
  std::string reason;
  explicit operator bool() const { return stage != Stage::None; }
};

struct SearchStats {
  int cycles = 0;        // cycle loop iterations
  int sendsOk = 0;
  int sendsFailed = 0;
  int rounds = 0;
  int ticks = 0;         // Tick calls
  std::size_t datagrams = 0;  // datagrams received, any size
  std::size_t answers = 0;    // 116-byte datagrams handed to HandleAnswer
  std::string lastSendError;
};

class SearchEngine {
 public:
  static constexpr int kTickMs = 1000;  // one tick, also the receive time-out
  // A receive phase that never falls silent (a stream of datagrams) ends
  // after this many receive time-outs.
  static constexpr int kMaxPhaseTimeouts = 10;

  SearchEngine(SearchTransport& transport, SearchClock& clock, SearchResultSink& sink);
  ~SearchEngine();

  void SetNicIP(const std::string& nicIP) { nicIP_ = nicIP; }
  void SetFilter(const SearchFilter& filter) { handler_.SetFilter(filter); }
  void SetRemainingCycles(int t) { remaining_ = t; }
  void SetProgress(SearchProgress callbacks) { cb_ = std::move(callbacks); }

  // Progress bar set-up for the current T: max = T*200/3, position = step =
  // max/(T*2/3). Done by the caller before Run. For T < 2 the divisor
  // is 0: the bar is left alone and false returned; the search still runs.
  bool SetupProgress();

  bool OpenSocket();
  bool SendRequest();
  // 1 when the receive phase ended by time-out or error, 0 when stopped.
  int ReceiveAnswers(int timeoutMs);
  void CloseSocket();
  void Run();
  void Tick();
  // Stop from the user: has no effect until the first round was sent
  // (StopAvailable); ends the receive under way at once.
  void Stop();
  // The stop request of this search: set by Stop, by the timer's close of
  // the search, and by whoever owns the search (a dialog closing, Ctrl-C).
  // Safe from any thread and from a signal handler; it ends the search at
  // the next receive or cycle.
  void RequestStop() { stopped_ = true; }
  // A flag of the owner's that stops the search too when set (a signal
  // handler's); it must outlive the engine's search.
  void SetStopToken(const std::atomic<bool>* source) { stopToken_ = source; }
  bool Stopped() const { return stopped_ || (stopToken_ && stopToken_->load()); }
  void HandleAnswer(std::span<const uint8_t> answer) { handler_.HandleAnswer(answer); }

  // The end of a sent round: reports it, then at most one tick when a full
  // interval has passed since the last tick (or
  // since the timer was enabled).
  void EndRound();

  int RemainingCycles() const { return remaining_; }
  bool Ticking() const { return ticking_; }
  bool StopAvailable() const { return stopAvailable_; }
  const SearchRequest& Request() const { return request_; }
  const SearchFailure& Failure() const { return failure_; }
  const SearchStats& Stats() const { return stats_; }
  const AnswerHandler& Handler() const { return handler_; }

 private:
  void SetStopAvailable(bool enabled);
  void StartTicking();

  SearchTransport& transport_;
  SearchClock& clock_;
  SearchRequest request_;
  AnswerHandler handler_;
  SearchProgress cb_;
  std::string nicIP_;
  int remaining_ = 3;
  bool ticking_ = false;
  int64_t lastTickMs_ = 0;
  std::atomic<bool> stopAvailable_{false};  // Stop may come from another thread
  std::atomic<bool> stopped_{false};
  const std::atomic<bool>* stopToken_ = nullptr;
  SearchFailure failure_;
  SearchStats stats_;
};

}  // namespace orv
