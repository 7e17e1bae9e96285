/*
 * Drives one device search. Run binds a UDP socket to the configured interface address, then for
 * each cycle broadcasts a request, lets EndRound advance the tick, and collects answers until a
 * receive times out. The transport, clock and result sink are passed in, so the loop can run over
 * a fake socket and clock. remaining_ is both the loop bound and the tick counter: each Tick
 * lowers it, and the tick that finds it at zero, or finds a stop, marks the search stopped. Open
 * failures are kept in failure_ with stage, errno and text; send failures only count in stats_.
 */
#include "discovery/search_engine.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "common/trace.h"
#include "discovery/ip_check.h"

namespace orv {


int64_t SteadySearchClock::NowMs() {
  using namespace std::chrono;
  // The steady clock does not jump when the wall clock is changed, so elapsed-time checks stay
  // monotonic.
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

SearchEngine::SearchEngine(SearchTransport& transport, SearchClock& clock, SearchResultSink& sink)
    : transport_(transport), clock_(clock), handler_(request_, sink) {
  ORV_TRACE("SearchEngine::SearchEngine");
}

// The socket is closed even if Run was never called or returned early.
SearchEngine::~SearchEngine() { CloseSocket(); }

bool SearchEngine::SetupProgress() {
  ORV_TRACE("SearchEngine::SetupProgress");
  // Example: T = 30 gives divisor 20, max 2000 and pos 100; pos stays near 100 for any T because
  // max / divisor is (200T/3) / (2T/3).
  const int64_t t = remaining_;
  const int64_t divisor = t * 2 / 3;
  if (divisor < 1) return false;  // T < 2: nothing sensible to show
  const int64_t max = t * 200 / 3;
  // Guards the narrowing to int for very large T.
  if (max > INT_MAX) return false;
  const int64_t pos = max / divisor;
  if (cb_.progressSetup) {
    cb_.progressSetup(0, static_cast<int>(max), static_cast<int>(pos), static_cast<int>(pos));
  }
  return true;
}

bool SearchEngine::OpenSocket() {
  ORV_TRACE("SearchEngine::OpenSocket");
  // Clears the failure left by an earlier run, so Failure() only reports this open.
  failure_ = SearchFailure{};
  const std::string nic = TrimIPText(nicIP_);
  const std::optional<uint32_t> local = ParseIPText(nic);
  // An empty or non-IPv4 address is reported as the Address stage with EADDRNOTAVAIL, and the
  // transport is never touched.
  if (!local) {
    failure_.stage = SearchFailure::Stage::Address;
    failure_.err = EADDRNOTAVAIL;
    failure_.reason = nic.empty() ? "no search interface address is set"
                                  : "search interface address '" + nic + "' is not an IPv4 address";
    ORV_TRACE("OpenSocket: " + failure_.reason);
    return false;
  }
  SearchTransport::OpenStage stage = SearchTransport::OpenStage::Socket;
  SocketError error;
  if (!transport_.Open(*local, kSearchLocalPort, stage, error)) {
    failure_.err = error.err;
    const std::string where = nic + ":" + std::to_string(kSearchLocalPort);
    // The transport sets stage before each step, so this tells whether socket creation or bind
    // failed.
    if (stage == SearchTransport::OpenStage::Socket) {
      failure_.stage = SearchFailure::Stage::Socket;
      failure_.reason = "cannot create the search socket: " + error.text;
    } else {
      failure_.stage = SearchFailure::Stage::Bind;
      failure_.reason = "cannot bind the search socket to " + where + ": " + error.text;
      if (error.err == EADDRINUSE) {
        failure_.reason += " (another search is running?)";
      } else if (error.err == EADDRNOTAVAIL) {
        failure_.reason += " (" + nic + " is not an address of this host)";
      }
    }
    ORV_TRACE("OpenSocket: " + failure_.reason);
    return false;
  }
  ORV_TRACE("OpenSocket: bound " + nic + ":" + std::to_string(kSearchLocalPort));
  return true;
}

bool SearchEngine::SendRequest() {
  ORV_TRACE("SearchEngine::SendRequest");
  request_.EnsureHeader();
  SocketError error;
  // Broadcast is enabled before every send; a failure is only counted, and Run goes on with the
  // next cycle.
  if (!transport_.SetBroadcast(error)) {
    ++stats_.sendsFailed;
    stats_.lastSendError = "cannot enable broadcast: " + error.text;
    return false;
  }
  const std::span<const uint8_t> datagram = request_.Finalize();
  ORV_TRACE("search request " + std::to_string(datagram.size()) + " bytes: " + HexText(datagram));
  if (!transport_.SendTo(kSearchBroadcastAddr, kSearchDevicePort, datagram, error)) {
    ++stats_.sendsFailed;
    stats_.lastSendError = "cannot send the search request: " + error.text;
    ORV_TRACE(stats_.lastSendError);
    return false;
  }
  ++stats_.sendsOk;
  return true;
}

int SearchEngine::ReceiveAnswers(int timeoutMs) {
  ORV_TRACE("SearchEngine::ReceiveAnswers");
  // A non-positive time-out is replaced by 500 ms.
  if (timeoutMs <= 0) timeoutMs = 500;
  uint8_t buffer[kAnswerSize];
  const int64_t start = clock_.NowMs();
  // A total cap on the phase, so a steady stream of answers cannot hold it open beyond
  // kMaxPhaseTimeouts times the time-out.
  const int64_t limit = static_cast<int64_t>(kMaxPhaseTimeouts) * timeoutMs;
  while (true) {
    if (Stopped()) return 0;
    if (clock_.NowMs() - start >= limit) return 1;
    const SearchTransport::RecvResult r = transport_.Recv(buffer, timeoutMs);
    switch (r.status) {
      case SearchTransport::RecvStatus::Timeout:
        // Also reached when Interrupt wakes the UDP transport, which reports that wake as a
        // time-out.
        return 1;
      case SearchTransport::RecvStatus::Error:
        ORV_TRACE("ReceiveAnswers: receive error " + std::string(std::strerror(r.err)));
        return 1;
      case SearchTransport::RecvStatus::Truncated:
        // Oversized datagrams are counted as received but never reach the handler.
        ++stats_.datagrams;  // larger than an answer: dropped
        continue;
      case SearchTransport::RecvStatus::Datagram:
        ++stats_.datagrams;
        // Only datagrams of exactly kAnswerSize are answers; shorter ones are counted and skipped.
        if (r.length != kAnswerSize) continue;
        ++stats_.answers;
        handler_.HandleAnswer(std::span<const uint8_t>(buffer, r.length));
        continue;
    }
  }
}

void SearchEngine::CloseSocket() {
  if (transport_.IsOpen()) {
    ORV_TRACE("SearchEngine::CloseSocket");
    transport_.Close();
  }
}

void SearchEngine::StartTicking() {
  ticking_ = true;
  lastTickMs_ = clock_.NowMs();
}

void SearchEngine::Run() {
  ORV_TRACE("SearchEngine::Run");
  StartTicking();
  if (OpenSocket()) {
    // T is read again before every cycle: the timer lowers it meanwhile.
    for (int i = 0; i < remaining_; ++i) {
      ++stats_.cycles;
      // A failed send ticks nothing, so repeated send failures use up cycles without waiting
      // between them.
      if (!SendRequest()) continue;  // skipped: no round end, no receive
      EndRound();
      ReceiveAnswers(kTickMs);
      // Stop only takes effect after the first receive phase.
      SetStopAvailable(true);
      if (Stopped()) break;
    }
  }
  // Runs when the open failed too; CloseSocket does nothing then.
  CloseSocket();
}

void SearchEngine::EndRound() {
  ++stats_.rounds;
  if (cb_.roundSent) cb_.roundSent();
  if (!ticking_) return;
  const int64_t now = clock_.NowMs();
  // Ticks at most once per kTickMs, measured from StartTicking or the previous tick.
  if (now - lastTickMs_ >= kTickMs) {
    lastTickMs_ = now;
    Tick();
  }
}

void SearchEngine::Tick() {
  ORV_TRACE("SearchEngine::Tick");
  ++stats_.ticks;
  // The tick that finds no cycles left, or a stop, ends ticking, fires finished, and sets stopped_
  // so that Run's next Stopped() check breaks out.
  if (remaining_ == 0 || Stopped()) {
    ticking_ = false;
    if (cb_.finished) cb_.finished();
    stopped_ = true;  // the end of the cycles always stops the search
    return;
  }
  if (cb_.progressStep) cb_.progressStep();
  // Run re-reads remaining_ each cycle, so this shortens the loop: starting at 3 with a tick every
  // round, it goes 3, 2, 1 and the loop ends after two cycles.
  --remaining_;
}

void SearchEngine::Stop() {
  ORV_TRACE("SearchEngine::Stop");
  if (!stopAvailable_) return;  // before the first round Stop does nothing
  SetStopAvailable(false);
  stopped_ = true;
  transport_.Interrupt();  // the receive under way ends now, not at its time-out
}

void SearchEngine::SetStopAvailable(bool enabled) {
  // Notifies the callback on every call, including once per cycle from Run.
  stopAvailable_ = enabled;
  if (cb_.stopAvailable) cb_.stopAvailable(enabled);
}

}  // namespace orv
