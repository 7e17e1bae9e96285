// The search engine's cycle rule, stop button, failures and receive loop,
// driven by a scripted socket and clock (no sleeping, no network).
#include <gtest/gtest.h>

#include "discovery/search_engine.h"
#include "test_support.h"

namespace orv {
namespace {

using test::DeviceAnswer;
using test::FakeClock;
using test::FakeTransport;

// Make rebuilds the engine on the shared fake transport and clock and wires progress callbacks
// into counters; it does not reset those counters or the transport, so tests that call Make twice
// clear them by hand.
class Engine : public ::testing::Test {
 protected:
  FakeClock clock;
  FakeTransport transport{clock};
  std::vector<IONODE> found;
  FoundListSink sink{found};
  std::unique_ptr<SearchEngine> engine;
  int rounds = 0;
  int closes = 0;
  int steps = 0;
  std::vector<bool> stopStates;
  // Called after each round's request is sent, so a test can act at a chosen round, such as
  // pressing stop.
  std::function<void(int)> onRound;  // with the 1-based round number

  void Make(int cycles, const std::string& nic = "10.77.0.1") {
    engine = std::make_unique<SearchEngine>(transport, clock, sink);
    engine->SetNicIP(nic);
    engine->SetRemainingCycles(cycles);
    SearchProgress cb;
    cb.roundSent = [this] {
      ++rounds;
      if (onRound) onRound(rounds);
    };
    cb.finished = [this] { ++closes; };
    cb.progressStep = [this] { ++steps; };
    cb.stopAvailable = [this](bool on) { stopStates.push_back(on); };
    engine->SetProgress(cb);
  }
};

// Each T gets a fresh clock, transport and sink so counts don't carry over; for T=10, 10/2+1 = 6
// rounds and 5 ticks, one at the end of every round but the last, and T of 0 or below sends
// nothing.
TEST_F(Engine, CycleRuleWithTicksOnlyAtTheEndOfARound) {
  // Cycles made for the T a search starts with: T/2 + 1 from T = 2 on.
  const std::pair<int, int> expected[] = {{3, 2}, {5, 3}, {10, 6}, {2, 2}, {4, 3}, {1, 1}, {0, 0}, {-1, 0}};
  for (auto [t, cycles] : expected) {
    FakeClock c;
    FakeTransport tr(c);
    std::vector<IONODE> f;
    FoundListSink s(f);
    SearchEngine e(tr, c, s);
    e.SetNicIP("10.77.0.1");
    e.SetRemainingCycles(t);
    e.Run();
    EXPECT_EQ(static_cast<int>(tr.sent.size()), cycles) << "T=" << t;
    EXPECT_EQ(e.Stats().rounds, cycles) << "T=" << t;
    EXPECT_EQ(e.Stats().ticks, cycles > 0 ? cycles - 1 : 0) << "T=" << t;
    EXPECT_FALSE(tr.IsOpen());
    // The socket is opened once per search, however many cycles run.
    EXPECT_EQ(tr.opens, 1);
  }
}

TEST_F(Engine, AtMostOneTickPerRoundEvenAfterLongReceivePhases) {
  Make(10);
  // Every receive phase lasts five seconds: still only one tick per round.
  transport.onEmpty = [this] { clock.now += 4000; };
  engine->Run();
  EXPECT_EQ(transport.sent.size(), 6u);
  EXPECT_EQ(engine->Stats().ticks, 5);
  // T=10 was lowered by one at each of the 5 ticks: 10 - 5 = 5.
  EXPECT_EQ(engine->RemainingCycles(), 5);
  EXPECT_EQ(steps, 5);
  EXPECT_EQ(transport.lastTimeout, 1000);
}

TEST_F(Engine, NoTickBeforeAFullInterval) {
  Make(10);
  // Receive phases of 600 ms: a tick only every second round.
  transport.onEmpty = [this] { clock.now -= 400; };
  engine->Run();
  // Ticks at rounds 3, 5, 7, ... lower T by one every two cycles.
  EXPECT_EQ(engine->Stats().rounds, 7);
  EXPECT_EQ(engine->Stats().ticks, 3);
  // Three ticks lowered T from 10 to 7, which ends the search after round 7.
  EXPECT_EQ(engine->RemainingCycles(), 7);
}

TEST_F(Engine, DefaultSearchWithoutAnswers) {
  Make(3);
  engine->Run();
  ASSERT_EQ(transport.sent.size(), 2u);
  for (const auto& s : transport.sent) {
    EXPECT_EQ(s.addr, 0xFFFFFFFFu);
    EXPECT_EQ(s.port, 4800);
    EXPECT_EQ(s.data, (std::vector<uint8_t>{0x01, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00}));
  }
  EXPECT_EQ(transport.boundAddr, 0x0A4D0001u);
  EXPECT_EQ(transport.boundPort, 13000);
  EXPECT_EQ(transport.closes, 1);
  EXPECT_TRUE(found.empty());
  EXPECT_FALSE(engine->Failure());
  // Broadcast is switched on once per send, two calls for two rounds.
  EXPECT_EQ(transport.broadcastCalls, 2);
}

TEST_F(Engine, DeviceAnsweringEveryRequestIsListedOnceAndTravelsInTheRequest) {
  Make(5);
  // After every send both devices answer again.
  transport.onSend = [this](std::size_t) {
    transport.Queue(DeviceAnswer(7), 30);
    transport.Queue(DeviceAnswer(8), 150);
  };
  engine->Run();
  ASSERT_EQ(transport.sent.size(), 3u);
  EXPECT_EQ(transport.sent[0].data.size(), 8u);
  EXPECT_EQ(transport.sent[1].data.size(), 32u);
  // The request grows from 8 bytes to 32 once two devices are listed (20 with one, as the
  // receive-loop test shows), so each listed device adds 12 bytes and later requests repeat the
  // same bytes.
  EXPECT_EQ(transport.sent[2].data, transport.sent[1].data);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].szServerName, "RTU-7");
  EXPECT_EQ(found[1].szServerName, "RTU-8");
  // Six answers over three rounds, but each device is listed only once.
  EXPECT_EQ(engine->Stats().answers, 6u);
}

TEST_F(Engine, StopIsIgnoredInTheFirstCycleAndImmediateLater) {
  Make(3);
  onRound = [this](int n) {
    // Stopping during round 1 has no effect: both rounds run, the search isn't marked stopped and
    // finished is never called.
    if (n == 1) engine->Stop();
  };
  engine->Run();
  EXPECT_EQ(transport.sent.size(), 2u);  // the disabled button did nothing
  EXPECT_FALSE(engine->Stopped());
  EXPECT_EQ(closes, 0);

  transport.sent.clear();
  // Make doesn't clear the fixture's round counter, so it is reset before the second search.
  rounds = 0;
  Make(10);
  int recvBefore = 0;
  onRound = [&](int n) {
    if (n == 3) {
      engine->Stop();
      recvBefore = transport.recvCalls;
    }
  };
  engine->Run();
  EXPECT_EQ(transport.sent.size(), 3u);
  // After stop in round 3 the receive phase returns without another receive call, the socket is
  // closed and the search finishes once with ticking off.
  EXPECT_EQ(transport.recvCalls, recvBefore);  // the receive phase returned at once
  EXPECT_TRUE(engine->Stopped());
  EXPECT_FALSE(transport.IsOpen());
  // The tick in the same round saw the stop: ticking off, search finished.
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(engine->Ticking());
  // The click disabled the button.
  EXPECT_NE(std::find(stopStates.begin(), stopStates.end(), false), stopStates.end());
}

TEST_F(Engine, StopDuringAReceivePhaseEndsIt) {
  Make(10);
  transport.onSend = [this](std::size_t n) {
    if (n == 2) {
      transport.Queue(DeviceAnswer(1));
      transport.Queue(DeviceAnswer(2));
    }
  };
  // The owner's stop flag is set as the first answer of cycle 2 is handled.
  static std::atomic<bool> ownerStop;
  ownerStop = false;
  struct StopSink : SearchResultSink {
    std::vector<IONODE>* out;
    void AddNewModule(IONODE n) override {
      out->push_back(std::move(n));
      ownerStop = true;
    }
  } stopSink;
  stopSink.out = &found;
  SearchEngine e(transport, clock, stopSink);
  e.SetStopToken(&ownerStop);
  e.SetNicIP("10.77.0.1");
  e.SetRemainingCycles(10);
  e.Run();
  EXPECT_EQ(transport.sent.size(), 2u);
  // The stop token is checked between datagrams, so once the sink sets it on the first answer, the
  // second stays queued.
  EXPECT_EQ(found.size(), 1u);  // the second answer was never read
  EXPECT_EQ(transport.queue.size(), 1u);
}

TEST_F(Engine, SendFailureSkipsTheCycleWithoutARoundEnd) {
  Make(3);
  // Only the first send fails: three send attempts, two successful rounds, and the failed cycle
  // counts neither as a round nor as a round end.
  transport.failSendOn = [](int attempt) { return attempt == 1; };
  engine->Run();
  EXPECT_EQ(transport.sendCalls, 3);
  EXPECT_EQ(transport.sent.size(), 2u);
  EXPECT_EQ(engine->Stats().rounds, 2);
  EXPECT_EQ(engine->Stats().sendsFailed, 1);
  EXPECT_NE(engine->Stats().lastSendError.find("send"), std::string::npos);

  Make(3);
  transport.sent.clear();
  // The transport outlives Make, so its counters and failure hooks are reset by hand.
  transport.sendCalls = 0;
  transport.failSendOn = nullptr;
  transport.broadcastCalls = 0;
  // A failure to enable broadcast on attempt 2 skips that send entirely: three broadcast calls but
  // only two sends.
  transport.failBroadcastOn = [](int attempt) { return attempt == 2; };
  engine->Run();
  EXPECT_EQ(transport.broadcastCalls, 3);
  EXPECT_EQ(transport.sendCalls, 2);
  EXPECT_EQ(engine->Stats().rounds, 2);
}

TEST_F(Engine, BindFailureEndsAtOnceWithTheReason) {
  Make(3);
  transport.failOpen = true;
  transport.failErrno = EADDRINUSE;
  engine->Run();
  // A bind failure ends the search before any send, with no rounds or cycles counted.
  EXPECT_EQ(transport.sendCalls, 0);
  EXPECT_EQ(engine->Stats().rounds, 0);
  EXPECT_EQ(engine->Stats().cycles, 0);
  ASSERT_TRUE(engine->Failure());
  EXPECT_EQ(engine->Failure().stage, SearchFailure::Stage::Bind);
  EXPECT_EQ(engine->Failure().err, EADDRINUSE);
  // The reason names the bound address and port and the system error text.
  EXPECT_NE(engine->Failure().reason.find("10.77.0.1:13000"), std::string::npos);
  EXPECT_NE(engine->Failure().reason.find(std::strerror(EADDRINUSE)), std::string::npos);

  Make(3);
  transport.failErrno = EADDRNOTAVAIL;
  engine->Run();
  // EADDRNOTAVAIL gets its own wording.
  EXPECT_NE(engine->Failure().reason.find("not an address of this host"), std::string::npos);

  Make(3);
  // Failures while creating the socket are reported at the Socket stage, apart from bind.
  transport.failStage = SearchTransport::OpenStage::Socket;
  transport.failErrno = EMFILE;
  engine->Run();
  EXPECT_EQ(engine->Failure().stage, SearchFailure::Stage::Socket);
}

TEST_F(Engine, UnusableInterfaceAddressNeverOpensASocket) {
  // Empty, blank, truncated or non-numeric interface addresses fail at the Address stage, and no
  // socket is ever opened.
  for (const char* nic : {"", "   ", "10.77.0", "eth0"}) {
    Make(3, nic);
    engine->Run();
    EXPECT_EQ(engine->Failure().stage, SearchFailure::Stage::Address) << nic;
    EXPECT_FALSE(engine->Failure().reason.empty());
  }
  EXPECT_EQ(transport.opens, 0);
  Make(3, " 10.77.0.9 ");
  engine->Run();
  EXPECT_FALSE(engine->Failure());
  EXPECT_EQ(transport.boundAddr, 0x0A4D0009u);
}

TEST_F(Engine, ReceiveLoopDropsWrongSizesAndEndsOnErrors) {
  Make(3);
  transport.onSend = [this](std::size_t n) {
    if (n != 1) return;
    auto a = DeviceAnswer(1);
    auto small = a;
    // 115 bytes is short of the answer size and is dropped; one extra byte makes the next answer
    // arrive truncated, and it is dropped as well.
    small.resize(115);
    auto big = DeviceAnswer(2);
    big.push_back(0);
    transport.Queue(small);
    transport.Queue(big);  // arrives truncated
    transport.Queue(a);
    // A receive error ends the first phase at once, leaving answer 3 queued for the next cycle.
    transport.queue.push_back({SearchTransport::RecvStatus::Error, {}, 0});
    transport.Queue(DeviceAnswer(3));  // read in the next cycle's phase
  };
  engine->Run();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].szServerName, "RTU-1");
  EXPECT_EQ(found[1].szServerName, "RTU-3");
  // Four datagrams are counted: three read before the error and one in the next phase; only the
  // two full-size answers are listed.
  EXPECT_EQ(engine->Stats().datagrams, 4u);
  EXPECT_EQ(engine->Stats().answers, 2u);
  // The error ended the first phase at once, so no full second had passed
  // at the second round: no tick, and a third cycle follows.
  ASSERT_EQ(transport.sent.size(), 3u);
  // Requests are 8, then 20 with RTU-1 listed, then 32 with RTU-3 as well.
  EXPECT_EQ(transport.sent[1].data.size(), 20u);
  EXPECT_EQ(transport.sent[2].data.size(), 32u);
}

TEST_F(Engine, EndlessStreamOfDatagramsEndsTheReceivePhase) {
  Make(1);
  std::vector<uint8_t> junk(40, 0xAB);
  // Each time the queue empties, 100 junk datagrams are refilled.
  transport.onEmpty = [&] { transport.Queue(junk, 100); };
  engine->Run();
  EXPECT_EQ(transport.sent.size(), 1u);
  // The phase ends after 100 datagrams even though data keeps arriving, and the single round's
  // socket is closed.
  EXPECT_EQ(engine->Stats().datagrams, 100u);  // ten time-outs' worth
  EXPECT_FALSE(transport.IsOpen());
}

// Only T of 2 or more sets up progress and returns true; T=3 gives (0, 200, 100, 100), T=5 (0,
// 333, 111, 111) and T=2 (0, 133, 133, 133).
TEST_F(Engine, ProgressSetUp) {
  std::vector<std::array<int, 4>> setups;
  auto make = [&](int t) {
    Make(t);
    SearchProgress cb;
    cb.progressSetup = [&](int a, int b, int c, int d) { setups.push_back({a, b, c, d}); };
    // This replaces the callbacks Make installed with one that only records the setup values.
    engine->SetProgress(cb);
    return engine->SetupProgress();
  };
  EXPECT_TRUE(make(3));
  EXPECT_TRUE(make(5));
  EXPECT_TRUE(make(2));
  EXPECT_FALSE(make(1));
  EXPECT_FALSE(make(0));
  EXPECT_FALSE(make(-1));
  EXPECT_FALSE(make(-7));
  ASSERT_EQ(setups.size(), 3u);
  EXPECT_EQ(setups[0], (std::array<int, 4>{0, 200, 100, 100}));
  EXPECT_EQ(setups[1], (std::array<int, 4>{0, 333, 111, 111}));
  EXPECT_EQ(setups[2], (std::array<int, 4>{0, 133, 133, 133}));
}

}  // namespace
}  // namespace orv
