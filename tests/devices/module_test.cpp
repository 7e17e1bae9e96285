// Module set-up and life cycle, the connection closing rule, and the restart
// countdown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/modbus_peer.h"
#include "comm/transaction.h"
#include "devices/mod_nx9000.h"
#include "devices/restart_countdown.h"

namespace orv {
namespace {

using test::Bytes;
using test::PeerAction;
using test::ScriptedPeer;

// Test console view that appends one string per call to a log owned by the test, including from
// its destructor, so a test can check the exact order in which a module drives its view; the log
// must outlive the view.
class RecordingView : public TModuleConsoleView {
 public:
  explicit RecordingView(std::vector<std::string>* log) : log_(log) {}
  ~RecordingView() override { log_->push_back("destroyed"); }
  void AttachTo(TViewParent*) override { log_->push_back("attach"); }
  void SetVisible(bool v) override { log_->push_back(v ? "visible" : "hidden"); }
  void Setup(TIOMod& m) override { log_->push_back("setup " + m.szIOObjName); }
  void StartConsole() override { log_->push_back("start"); }
  void StopConsole() override { log_->push_back("stop"); }
  void OnAddIO(TIOObjList* list) override { log_->push_back("addio " + std::to_string(list->size())); }

 private:
  std::vector<std::string>* log_;
};

// The constructor argument picks the model name: 20 gives "K7710-GPRS-C-T" here, while the view
// test below shows 1 giving "K7710-HSDPA-C".
TEST(Module, RtuModuleSetUp) {
  TModNx9000 m(20);
  EXPECT_EQ(m.szIOObjName, "K7710-GPRS-C-T");
  EXPECT_EQ(m.nIOType, IOTYPE_MODULE);
  EXPECT_EQ(m.nUnitID, 1);
  EXPECT_EQ(m.nNumberChannels, 16);
  EXPECT_EQ(m.nSupportedChannelType, 8);
  EXPECT_EQ(m.nProductID, 0);
  EXPECT_EQ(m.nModuleClass, 0x11);
  EXPECT_TRUE(m.bOnline);
  EXPECT_EQ(m.pSockets[0], nullptr);

  // Init with no view or parents still creates socket 0, but its host stays empty until AddIO
  // supplies an address.
  m.Init(nullptr, nullptr, nullptr);
  ASSERT_NE(m.pSockets[0], nullptr);
  EXPECT_EQ(m.pSockets[0]->Host(), "");
  // A password set before AddIO is expected to be cleared by it.
  m.SetPassword("kept?");
  TIOObjList list;
  // The arguments after the list and parent are IP, MAC, netmask, gateway, lock mode, revision and
  // location; only IP and gateway are checked as passed through, and the location is expected to
  // become "Taiwan" rather than the value given.
  m.AddIO(&list, nullptr, "10.0.0.7", "00-11-22-33-44-55", "255.0.0.0", "10.0.0.1", "Lock",
          "2.1.0", "north");
  EXPECT_EQ(m.pSockets[0]->Host(), "10.0.0.7");
  EXPECT_EQ(m.pSockets[0]->Port(), 502);
  EXPECT_TRUE(m.pSockets[0]->Blocking());
  EXPECT_FALSE(m.pSockets[0]->Connected());
  EXPECT_EQ(m.szLocation, "Taiwan");
  EXPECT_EQ(m.szPassword, "");
  EXPECT_EQ(m.szGateway, "10.0.0.1");
  // AddIO inserts the module itself into the list and records that list as its owner.
  EXPECT_EQ(list, TIOObjList{&m});
  EXPECT_EQ(m.pOwnerList, &list);
  // Only the first socket slot is filled; slots 1 to 3 stay null.
  for (int i = 1; i < 4; ++i) EXPECT_EQ(m.pSockets[i], nullptr);

  // Changing the connection string updates both the stored text and socket 0's host in one call.
  m.SetConnectionStr("10.0.0.8");
  EXPECT_EQ(m.szConnection, "10.0.0.8");
  EXPECT_EQ(m.pSockets[0]->Host(), "10.0.0.8");
  m.Quit();
  EXPECT_EQ(m.pSockets[0], nullptr);
}

// The plain module class answers every command with code 0 and leaves the caller's buffer
// untouched, so each call is checked against a block pre-filled with 9s.
TEST(Module, PlainModuleCommandsDoNothing) {
  TIOMod m(0, 1, 4, 16, 8);
  EXPECT_EQ(m.szIOObjName, "Tramix 4410-5-RJ45-C");
  uint8_t block[10] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  EXPECT_EQ(m.Restart("").code, 0);
  EXPECT_EQ(m.Reset("").code, 0);
  EXPECT_EQ(m.Upgrade(nullptr, 0, 10, block, "").code, 0);
  EXPECT_EQ(m.CheckPassword(true, "").code, 0);
  EXPECT_EQ(m.Locate(block, "").code, 0);
  EXPECT_EQ(m.ImportConfig(10, block, "").code, 0);
  EXPECT_EQ(m.ExportConfig(nullptr, "").code, 0);
  EXPECT_EQ(m.ChangeAddress(block, "").code, 0);
  EXPECT_EQ(m.ModbusTransaction(3, 1, 1, nullptr, block, true, 0, false), 0);
  // EncodePassword on the plain module does not write the output buffer, so block[0] keeps its 9.
  m.EncodePassword("x", block);
  EXPECT_EQ(block[0], 9);
  m.nRefreshCount = 5;
  m.Show();  // no view: still resets the refresh count
  EXPECT_EQ(m.nRefreshCount, 0);
}

// Expected order: Init attaches and hides the view, AddIO runs setup then addio with a one-entry
// list, Show makes it visible and starts, Hide hides and stops, and Quit stops again, destroys the
// view and clears pView.
TEST(Module, ConsoleViewFollowsTheModule) {
  std::vector<std::string> log;
  {
    TModNx9000 m(1);
    // The view is handed over with new and never deleted here; the "destroyed" entry shows the
    // module deletes it in Quit.
    m.Init(new RecordingView(&log), nullptr, nullptr);
    TIOObjList list;
    m.AddIO(&list, nullptr, "10.0.0.7", "", "", "", "", "", "");
    m.Show();
    m.Hide();
    m.Quit();
    EXPECT_EQ(m.pView, nullptr);
  }
  EXPECT_EQ(log, (std::vector<std::string>{"attach", "hidden", "setup K7710-HSDPA-C", "addio 1",
                                           "visible", "start", "hidden", "stop", "stop",
                                           "destroyed"}));
}

// Going offline closes the Modbus socket only while the device I/O is not halted; going online
// never touches it.
TEST(Module, GoingOfflineClosesTheConnectionUnlessHalted) {
  // The scripted peer answers every frame with a normal reply and counts accepted connections.
  ScriptedPeer peer([](const Bytes& f, int, int) { return PeerAction::Send(test::NormalReply(f)); });
  TModNx9000 m(0);
  DeviceIo io;
  m.pDeviceIo = &io;
  m.Init(nullptr, nullptr, nullptr);
  TIOObjList list;
  m.AddIO(&list, nullptr, "127.0.0.1", "", "", "", "", "", "");
  // The host comes from AddIO, but the port must be redirected to the local peer before the first
  // transaction connects.
  m.pSockets[0]->SetPort(peer.port());
  uint8_t reply[256];
  ASSERT_EQ(m.ModbusTransaction(6, 1, 1, nullptr, reply, true, 1000, false), 12);
  EXPECT_TRUE(m.pSockets[0]->Connected());
  m.SetOnline(true);
  EXPECT_TRUE(m.pSockets[0]->Connected());
  io.halted = true;
  m.SetOnline(false);
  EXPECT_TRUE(m.pSockets[0]->Connected());
  io.halted = false;
  m.SetOnline(false);
  EXPECT_FALSE(m.pSockets[0]->Connected());
  // The next request opens a fresh connection.
  ASSERT_EQ(m.ModbusTransaction(6, 1, 1, nullptr, reply, true, 1000, false), 12);
  // Two connections prove the offline close really dropped the first one and the next request
  // reconnected.
  EXPECT_EQ(peer.connections(), 2);
  m.Quit();
}

// The hook fires for the default module class 0x11 but not once the class is set to 0, so the
// count is 1.
TEST(Module, AnnounceCommandsCallsTheHookForRemoteModules) {
  int calls = 0;
  TModNx9000 m(0);
  m.OnCommandsAvailable = [&] { ++calls; };
  m.AnnounceCommands();
  m.nModuleClass = 0;
  m.AnnounceCommands();
  EXPECT_EQ(calls, 1);
}

// Records each requested wait instead of sleeping, so the countdown runs instantly.
class FakeClock : public CountdownClock {
 public:
  void WaitMs(int32_t ms) override { waits.push_back(ms); }
  std::vector<int32_t> waits;
};

// Opened is logged as -1 and Closed as -2 in the same vector as the counts, so one comparison
// checks the full order.
class RecordingDisplay : public CountdownDisplay {
 public:
  void Opened() override { events.push_back(-1); }
  void ShowCount(int32_t n) override { events.push_back(n); }
  void Closed() override { events.push_back(-2); }
  std::vector<int32_t> events;
};

// Seven counts, 6 down to 0, between open and close, with one 1000 ms wait between each pair of
// counts: six waits in all.
TEST(RestartWait, CountsDownSixSecondsAndCloses) {
  FakeClock clock;
  RecordingDisplay display;
  TimedCountdown wait(&display, &clock);
  wait.Run();
  EXPECT_EQ(display.events, (std::vector<int32_t>{-1, 6, 5, 4, 3, 2, 1, 0, -2}));
  EXPECT_EQ(clock.waits, (std::vector<int32_t>(6, 1000)));
}

}  // namespace
}  // namespace orv
