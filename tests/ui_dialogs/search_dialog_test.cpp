// The search dialog: the state it opens in from saved settings, the range and
// model rules, every field check with its message and focus rule, Enter in
// the mask field, Exit before Start, and a search through a scripted socket.
#include <atomic>
#include <QCheckBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QTest>
#include <QElapsedTimer>
#include <QTimer>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "ui/search/frm_search.h"
#include "host/settings.h"
#include "inventory/name_tables.h"
#include "ui_test_support.h"

namespace orv::uitest {
namespace {

using ui::TfmSearch;

// A 116-byte answer of one device.
std::vector<uint8_t> Answer(uint16_t hwid, uint8_t macLast, std::array<uint8_t, 4> ip,
                            const std::string& name) {
  // The buffer is kAnswerSize bytes, all zero except what follows. The tests treat anything
  // shorter as an incomplete answer.
  std::vector<uint8_t> d(kAnswerSize, 0);
  d[0] = 0x01;
  d[1] = 0x01;
  d[3] = 0x74;
  // The id is written lowest byte first into bytes 8 to 11. The hardware id follows, lowest byte
  // first, in bytes 12 and 13. For 0x0115 that gives d[12] = 0x15 and d[13] = 0x01.
  const uint32_t apid = 0x80000000u + hwid;
  for (int i = 0; i < 4; ++i) d[8 + i] = static_cast<uint8_t>(apid >> (8 * i));
  d[12] = hwid & 0xFF;
  d[13] = hwid >> 8;
  // Only the last MAC byte varies, so each caller picks a distinct device by `macLast`. The
  // address column then reads 00-0A-1B-2C-3D-xx.
  const uint8_t mac[6] = {0x00, 0x0A, 0x1B, 0x2C, 0x3D, macLast};
  std::memcpy(&d[14], mac, 6);
  std::memcpy(&d[20], ip.data(), 4);
  const uint8_t mask[4] = {255, 255, 255, 0};
  std::memcpy(&d[24], mask, 4);
  d[32] = 0x21;
  d[33] = 0x01;
  // The name goes in from byte 56 and is cut at 60 bytes. Because the rest of the buffer is zero,
  // a shorter name ends in a zero byte.
  std::memcpy(&d[56], name.data(), std::min<size_t>(name.size(), 60));
  return d;
}

// Delivers its queued datagrams on the receive after the first send, then
// reports silence.
class ScriptedSocket : public SearchTransport {
 public:
  // The address and port are ignored. Every call counts as a successful open, so `opens` tells
  // whether a search got as far as the socket.
  bool Open(uint32_t, uint16_t port, OpenStage&, SocketError&) override {
    ++opens;
    open_ = true;
    return true;
  }
  bool SetBroadcast(SocketError&) override { return true; }
  // Only the request sizes are kept. Tests use them to check that the request grows with the
  // devices already listed.
  bool SendTo(uint32_t, uint16_t, std::span<const uint8_t> data, SocketError&) override {
    sentSizes.push_back(data.size());
    return true;
  }
  // An empty queue reports a time-out, which ends the current receive phase the same way a silent
  // network would.
  RecvResult Recv(std::span<uint8_t> buffer, int) override {
    if (queue.empty()) return {RecvStatus::Timeout, 0, 0};
    std::vector<uint8_t> d = std::move(queue.front());
    queue.pop_front();
    // Only as much as the buffer holds is copied, but the datagram's full length is reported. A
    // datagram cut to 100 bytes therefore arrives with size 100.
    std::memcpy(buffer.data(), d.data(), std::min(buffer.size(), d.size()));
    return {RecvStatus::Datagram, d.size(), 0};
  }
  void Close() override { open_ = false; }
  bool IsOpen() const override { return open_; }

  std::deque<std::vector<uint8_t>> queue;
  std::vector<size_t> sentSizes;
  // This is atomic because Open runs on the search thread while tests read the count from the GUI
  // thread.
  std::atomic<int> opens{0};  // counted on the search thread, read by the test

 private:
  bool open_ = false;
};

// Devices that answer every 50 ms; the first receive phase falls silent after
// four answers (Stop is enabled from then on), every later one never does
// and ends only by Interrupt.
class ChattySocket : public ScriptedSocket {
 public:
  // Each call first waits 50 ms, or less if interrupted, then answers. This paces the answers like
  // real devices instead of flooding the search loop.
  RecvResult Recv(std::span<uint8_t> buffer, int) override {
    std::unique_lock lock(m_);
    // Only the fifth call returns a time-out. Calls 1 to 4 answer, so the first phase ends after
    // four devices. From the sixth call on, answers come until Interrupt.
    if (++receives == 5) return {RecvStatus::Timeout, 0, 0};
    // The predicate wait returns true as soon as `interrupted_` is set, even mid-wait. Because the
    // flag is never cleared, every Recv after an interrupt returns a time-out at once.
    if (cv_.wait_for(lock, std::chrono::milliseconds(50), [this] { return interrupted_; }))
      return {RecvStatus::Timeout, 0, 0};
    const std::vector<uint8_t> d = Answer(0x0115, static_cast<uint8_t>(receives % 200), {10, 1, 1, 9}, "c");
    std::memcpy(buffer.data(), d.data(), d.size());
    return {RecvStatus::Datagram, d.size(), 0};
  }
  // Setting the flag under the mutex and notifying wakes a Recv blocked in wait_for. Without that
  // it would sit out its 50 ms.
  void Interrupt() override {
    std::lock_guard lock(m_);
    interrupted_ = true;
    cv_.notify_all();
  }
  std::atomic<int> receives{0};

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool interrupted_ = false;
};

class SearchDialog : public DialogTest {
 protected:
  // The dialog gets the shared `found` list, `host` and the scripted socket. The socket outlives
  // the dialog because it is a fixture member.
  std::unique_ptr<TfmSearch> Make() {
    auto d = std::make_unique<TfmSearch>(nullptr, found, host, &socket);
    // At start the dialog refreshes the host through this hook. It copies `interfaces` and takes
    // the first one's address as the NIC. With no interfaces the NIC address is empty, which
    // NoHostInterfaceEndsBeforeSearching relies on.
    d->SetHostRefresh([this] {
      host.IPNodeList = interfaces;
      host.szNicIP = interfaces.empty() ? "" : interfaces[0].szIP;
    });
    return d;
  }
  // Runs the dialog modally, pressing `button` once the loop runs.
  int ExecPressing(TfmSearch& d, const char* button) {
    QPushButton* b = Child<QPushButton>(&d, button);
    // exec blocks, so the click is queued with a zero-time single shot. It fires only once the
    // dialog's own event loop is running.
    QTimer::singleShot(0, b, [b] { b->click(); });
    return d.exec();
  }
  // -77 is a value no key is written with here, so it means "never stored".
  static int32_t Stored(const char* name) { return ReadRegInteger(szRegKeySystem, name, -77); }

  std::vector<IONODE> found;
  ScriptedSocket socket;
  // The fixture starts with a single loopback interface. Tests that need none clear this before
  // calling Make.
  std::vector<tIPNODE> interfaces{Node("127.0.0.1", "lo (loopback)", 6, 5)};
};

TEST_F(SearchDialog, FirstStartShowsDefaultsWithRangeOffAndAllModels) {
  auto d = Make();
  // The initial state is checked after show, so any setup done on showing is included.
  d->show();
  EXPECT_EQ(d->windowTitle(), "Auto Search for RTU");
  EXPECT_FALSE(Child<QCheckBox>(d.get(), "ckSearchRange")->isChecked());
  for (const char* n : {"etStartIP", "etEndIP", "etNetmask"})
    EXPECT_FALSE(Child<QLineEdit>(d.get(), n)->isEnabled()) << n;
  for (const char* n : {"rbEndIP", "rbNetmask"}) {
    EXPECT_FALSE(Child<QRadioButton>(d.get(), n)->isEnabled()) << n;
    EXPECT_FALSE(Child<QRadioButton>(d.get(), n)->isChecked()) << n;
  }
  EXPECT_TRUE(Child<QCheckBox>(d.get(), "ckAll")->isChecked());
  for (const char* n : {"ckK7710", "ck4410"}) {
    EXPECT_TRUE(Child<QCheckBox>(d.get(), n)->isChecked()) << n;
    EXPECT_FALSE(Child<QCheckBox>(d.get(), n)->isEnabled()) << n;
  }
  EXPECT_EQ(Child<QLineEdit>(d.get(), "etStartIP")->text(), "192.168.1.1");
  EXPECT_EQ(Child<QLineEdit>(d.get(), "etEndIP")->text(), "192.168.1.254");
  EXPECT_EQ(Child<QLineEdit>(d.get(), "etNetmask")->text(), "255.255.255.0");
  EXPECT_FALSE(Child<QPushButton>(d.get(), "btnStop")->isEnabled());
  EXPECT_TRUE(Child<QPushButton>(d.get(), "btnStartSearch")->isEnabled());
  EXPECT_EQ(Child<QPushButton>(d.get(), "btnCancelSearch")->text(), "&Exit");
  EXPECT_EQ(Child<QLabel>(d.get(), "lbFound")->text(), "0");
  auto* lv = Child<QTableWidget>(d.get(), "lvEnum");
  ASSERT_EQ(lv->columnCount(), 5);
  const char* heads[] = {"#", "Server Name", "Model", "IP Address", "MAC Address"};
  for (int c = 0; c < 5; ++c) EXPECT_EQ(lv->horizontalHeaderItem(c)->text(), heads[c]);
  EXPECT_EQ(lv->rowCount(), 0);
  // Showing wrote nothing: no radio button was chosen.
  EXPECT_EQ(Stored("IPOfRange_choice"), -77);
  EXPECT_FALSE(d->Stopped());
}

TEST_F(SearchDialog, SavedMaskModeWithRangeOffEnablesOnlyTheMaskField) {
  WriteRegInteger(szRegKeySystem, "IPOfRange_use", 0);
  WriteRegInteger(szRegKeySystem, "IPOfRange_choice", 1);
  WriteRegString(szRegKeySystem, "IPOfRange_netmask", "255.255.0.0");
  auto d = Make();
  d->show();
  EXPECT_FALSE(Child<QCheckBox>(d.get(), "ckSearchRange")->isChecked());
  EXPECT_TRUE(Child<QRadioButton>(d.get(), "rbNetmask")->isChecked());
  EXPECT_TRUE(Child<QLineEdit>(d.get(), "etNetmask")->isEnabled());
  EXPECT_FALSE(Child<QLineEdit>(d.get(), "etStartIP")->isEnabled());
  EXPECT_FALSE(Child<QLineEdit>(d.get(), "etEndIP")->isEnabled());
  EXPECT_EQ(Child<QLineEdit>(d.get(), "etNetmask")->text(), "255.255.0.0");
}

TEST_F(SearchDialog, RetickingTheRangeRestoresTheModeSavedAtConstruction) {
  WriteRegInteger(szRegKeySystem, "IPOfRange_use", 1);
  WriteRegInteger(szRegKeySystem, "IPOfRange_choice", 0);
  auto d = Make();
  d->show();
  auto* range = Child<QCheckBox>(d.get(), "ckSearchRange");
  auto* rbEnd = Child<QRadioButton>(d.get(), "rbEndIP");
  auto* rbMask = Child<QRadioButton>(d.get(), "rbNetmask");
  auto* start = Child<QLineEdit>(d.get(), "etStartIP");
  auto* mask = Child<QLineEdit>(d.get(), "etNetmask");
  ASSERT_TRUE(range->isChecked());
  EXPECT_TRUE(rbEnd->isChecked());
  EXPECT_TRUE(start->isEnabled());
  EXPECT_FALSE(mask->isEnabled());

  rbMask->click();  // the mask mode is stored at once
  EXPECT_EQ(Stored("IPOfRange_choice"), 1);
  EXPECT_TRUE(mask->isEnabled());
  EXPECT_FALSE(start->isEnabled());

  range->click();  // off: everything in the range group disabled
  for (QWidget* w : std::initializer_list<QWidget*>{start, mask, rbEnd, rbMask}) EXPECT_FALSE(w->isEnabled());
  range->click();  // on again: the mode read at construction, not the one just chosen
  EXPECT_TRUE(rbEnd->isChecked());
  EXPECT_FALSE(rbMask->isChecked());
  EXPECT_TRUE(start->isEnabled());
  EXPECT_FALSE(mask->isEnabled());
  EXPECT_EQ(Stored("IPOfRange_choice"), 0);
}

TEST_F(SearchDialog, SavedFamiliesApplyWhenNotSearchingAllModels) {
  WriteRegInteger(szRegKeySystem, "Search All", 0);
  WriteRegInteger(szRegKeySystem, "K7710", 1);
  WriteRegInteger(szRegKeySystem, "Tramix 4410", 0);
  auto d = Make();
  d->show();
  auto* all = Child<QCheckBox>(d.get(), "ckAll");
  auto* k = Child<QCheckBox>(d.get(), "ckK7710");
  auto* t = Child<QCheckBox>(d.get(), "ck4410");
  EXPECT_FALSE(all->isChecked());
  EXPECT_TRUE(k->isChecked());
  EXPECT_FALSE(t->isChecked());
  EXPECT_TRUE(k->isEnabled());
  EXPECT_TRUE(t->isEnabled());
  all->click();
  EXPECT_TRUE(k->isChecked() && t->isChecked());
  EXPECT_FALSE(k->isEnabled() || t->isEnabled());
  all->click();  // unticking leaves no family chosen
  EXPECT_FALSE(k->isChecked() || t->isChecked());
  EXPECT_TRUE(k->isEnabled() && t->isEnabled());
}

struct FieldCase {
  const char* field;
  const char* text;
  const char* message;  // nullptr: accepted
};

TEST_F(SearchDialog, LeavingAFieldChecksItWithTheExactMessage) {
  const FieldCase cases[] = {
      {"etStartIP", "1.2.3.4", nullptr},
      {"etStartIP", " 192.168.127.254\t", nullptr},
      {"etStartIP", "1.2.3", "Invalid Start IP address"},
      {"etStartIP", "1.2.3.256", "Invalid Start IP address"},
      {"etStartIP", "1.2.3.a", "Invalid Start IP address"},
      {"etStartIP", "1.2.3.4.5", "Invalid Start IP address"},
      {"etStartIP", "0.0.0.0", "Illegal Start IP address"},
      {"etStartIP", "255.255.255.255", "Illegal Start IP address"},
      {"etEndIP", "1.2.3", "Invalid End IP address"},
      {"etEndIP", "0.0.0.0", "Illegal End IP address"},
      {"etEndIP", "255.255.255.254", nullptr},
  };
  auto d = Make();
  d->show();
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " '" + c.text + "'");
    ui::MessageScript::Clear();
    auto* e = Child<QLineEdit>(d.get(), c.field);
    e->setText(c.text);
    // setText alone runs no check, so the matching exit handler is called directly, as leaving the
    // field would.
    if (std::strcmp(c.field, "etStartIP") == 0) d->etStartIPExit();
    else d->etEndIPExit();
    if (c.message) {
      ASSERT_EQ(Messages(), std::vector<std::string>{c.message});
      // Field errors use a plain box with just an OK button, no icon.
      EXPECT_EQ(ui::MessageScript::Shown()[0].icon, ui::MsgIcon::None);
      EXPECT_EQ(ui::MessageScript::Shown()[0].buttons, ui::MB_OK);
    } else {
      EXPECT_TRUE(Messages().empty());
      EXPECT_EQ(e->text(), QString(c.text).trimmed());  // trimmed text written back
    }
  }
  EXPECT_EQ(d->StartValue(), 0xC0A87FFEu);  // the last accepted start
}

TEST_F(SearchDialog, EndBelowStartIsRefusedButEqualIsAccepted) {
  auto d = Make();
  d->show();
  Child<QLineEdit>(d.get(), "etStartIP")->setText("192.168.1.20");
  // The start is accepted first, so the end check compares against 192.168.1.20.
  d->etStartIPExit();
  Child<QLineEdit>(d.get(), "etEndIP")->setText("192.168.1.10");
  d->etEndIPExit();
  EXPECT_EQ(Messages(), std::vector<std::string>{"Start IP address must be less than end IP address"});
  ui::MessageScript::Clear();
  Child<QLineEdit>(d.get(), "etEndIP")->setText("192.168.1.20");
  d->etEndIPExit();
  EXPECT_TRUE(Messages().empty());
  // Equal start and end make a one-address range, which is allowed.
  EXPECT_EQ(d->EndValue(), d->StartValue());
}

TEST_F(SearchDialog, LeavingTheMaskFieldResetsABadMaskToTheDefault) {
  auto d = Make();
  d->show();
  auto* mask = Child<QLineEdit>(d.get(), "etNetmask");
  mask->setText("255.255.255.100");
  // A mask in dotted form whose bits are not contiguous is "Illegal". Text that is not four
  // numbers is "Invalid". Both put the default back into the field.
  d->etNetmaskExit();
  EXPECT_EQ(Messages(), std::vector<std::string>{
                            "Illegal network mask!\n\nSet to default netmask 255.255.255.0\n"});
  EXPECT_EQ(mask->text(), "255.255.255.0");
  ui::MessageScript::Clear();
  mask->setText("255.255");
  d->etNetmaskExit();
  EXPECT_EQ(Messages(), std::vector<std::string>{
                            "Invalid network mask!\n\nSet to default netmask 255.255.255.0\n"});
  EXPECT_EQ(mask->text(), "255.255.255.0");
  ui::MessageScript::Clear();
  mask->setText("255.255.255.192 ");
  d->etNetmaskExit();
  EXPECT_TRUE(Messages().empty());
  EXPECT_EQ(d->MaskValue(), 0xFFFFFFC0u);
}

TEST_F(SearchDialog, EnterInTheMaskFieldChecksWithoutResettingOrClosing) {
  WriteRegInteger(szRegKeySystem, "IPOfRange_use", 1);
  WriteRegInteger(szRegKeySystem, "IPOfRange_choice", 1);
  auto d = Make();
  d->show();
  auto* mask = Child<QLineEdit>(d.get(), "etNetmask");
  ASSERT_TRUE(mask->isEnabled());
  mask->setText("255.255.255.100");
  // Enter gives the short message without the "Set to default" part, and leaves the text as typed.
  QTest::keyClick(mask, Qt::Key_Return);
  EXPECT_EQ(Messages(), std::vector<std::string>{"Illegal network mask!"});
  EXPECT_EQ(mask->text(), "255.255.255.100");
  ui::MessageScript::Clear();
  mask->setText("255.255.x.0");
  QTest::keyClick(mask, Qt::Key_Enter);
  EXPECT_EQ(Messages(), std::vector<std::string>{"Invalid network mask!"});
  ui::MessageScript::Clear();
  QTest::keyClick(mask, Qt::Key_A);  // other keys are not checked
  EXPECT_TRUE(Messages().empty());
  mask->setText("255.255.0.0");
  QTest::keyClick(mask, Qt::Key_Return);
  EXPECT_TRUE(Messages().empty());
  EXPECT_EQ(d->MaskValue(), 0xFFFF0000u);
  // Enter neither started a search nor closed the dialog.
  EXPECT_TRUE(d->isVisible());
  // The mask field takes the Enter key itself. The dialog's default button never sees it, so no
  // socket was opened.
  EXPECT_EQ(socket.opens, 0);
  // Outside the fields Enter starts the search.
  auto* list = Child<QTableWidget>(d.get(), "lvEnum");
  list->setFocus();
  QTest::keyClick(list, Qt::Key_Return);
  // The search runs on its own thread, so the test waits up to five seconds for the first open.
  EXPECT_TRUE(QTest::qWaitFor([&] { return socket.opens > 0; }, 5000));
}

TEST_F(SearchDialog, ABadFieldGetsTheFocusBackWhenLeftForAnotherControl) {
  WriteRegInteger(szRegKeySystem, "IPOfRange_use", 1);
  auto d = Make();
  d->show();
  // Focus changes, and the focus-out checks they trigger, only reach widgets of the active window.
  // The dialog is made active before the focus is moved.
  QApplication::setActiveWindow(d.get());
  ASSERT_TRUE(QTest::qWaitForWindowActive(d.get()));
  auto* start = Child<QLineEdit>(d.get(), "etStartIP");
  auto* end = Child<QLineEdit>(d.get(), "etEndIP");
  start->setFocus(Qt::TabFocusReason);
  QTest::qWait(10);
  ASSERT_TRUE(start->hasFocus());
  start->setText("1.2.3");
  end->setFocus(Qt::TabFocusReason);
  // The wait lets the queued focus-out check run, show its message and move the focus back to the
  // start field.
  QTest::qWait(30);
  EXPECT_EQ(Messages(), std::vector<std::string>{"Invalid Start IP address"});
  EXPECT_TRUE(start->hasFocus());
  // The focus coming back did not check the end field on its way out.
  ui::MessageScript::Clear();
  start->setText("10.0.0.1");
  end->setText("10.0.0.9");
  end->setFocus(Qt::TabFocusReason);
  QTest::qWait(30);
  EXPECT_TRUE(Messages().empty());
  EXPECT_TRUE(end->hasFocus());
  EXPECT_EQ(d->StartValue(), 0x0A000001u);
}

TEST_F(SearchDialog, ExitBeforeStartClosesWithCancelAndStoresNothing) {
  auto d = Make();
  // Exit before any search rejects the dialog. It also marks the dialog stopped.
  EXPECT_EQ(ExecPressing(*d, "btnCancelSearch"), QDialog::Rejected);
  EXPECT_TRUE(d->Stopped());
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(socket.opens, 0);
  // The range use flag is still absent, so Exit wrote no settings.
  EXPECT_EQ(Stored("IPOfRange_use"), -77);

  // Escape is Exit too.
  auto d2 = Make();
  d2->show();
  QTest::keyClick(d2.get(), Qt::Key_Escape);
  EXPECT_FALSE(d2->isVisible());
  // Escape ends the dialog with the same Rejected result as Exit.
  EXPECT_EQ(d2->result(), QDialog::Rejected);
  EXPECT_TRUE(d2->Stopped());
}

TEST_F(SearchDialog, StartStoresTheChoicesSearchesAndListsEachNewDevice) {
  // There are four answers: a device, a second device, a repeat of the first, and one cut to 100
  // bytes. Only the first two are expected in the list.
  socket.queue.push_back(Answer(0x0115, 0x01, {192, 168, 127, 10}, "North pump"));
  socket.queue.push_back(Answer(0x0203, 0x02, {0, 0, 0, 0}, "<b>Tank</b>"));
  socket.queue.push_back(Answer(0x0115, 0x01, {192, 168, 127, 10}, "North pump"));  // again
  std::vector<uint8_t> shortOne = Answer(0x0115, 0x03, {1, 2, 3, 4}, "x");
  shortOne.resize(100);
  socket.queue.push_back(shortOne);
  auto d = Make();
  // The start address is typed but its field is never left. It is still stored as typed when Start
  // is pressed.
  Child<QLineEdit>(d.get(), "etStartIP")->setText("10.1.1.1");
  EXPECT_EQ(ExecPressing(*d, "btnStartSearch"), QDialog::Accepted);

  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].szServerName, "North pump");
  EXPECT_EQ(found[1].szIP, "192.168.127.254");
  auto* lv = Child<QTableWidget>(d.get(), "lvEnum");
  ASSERT_EQ(lv->rowCount(), 2);
  // The first column numbers the rows from 1 in order of arrival.
  EXPECT_EQ(lv->item(0, 0)->text(), "1");
  EXPECT_EQ(lv->item(1, 0)->text(), "2");
  EXPECT_EQ(lv->item(0, 1)->text(), "North pump");
  EXPECT_EQ(lv->item(0, 2)->text(), NAME_MOD[0]);
  EXPECT_EQ(lv->item(0, 3)->text(), "192.168.127.10");
  EXPECT_EQ(lv->item(0, 4)->text(), "00-0A-1B-2C-3D-01");
  EXPECT_EQ(lv->item(1, 1)->text(), "<b>Tank</b>");  // shown as typed, never as markup
  // The model description is kept in the first cell's user data rather than shown as a column.
  EXPECT_EQ(lv->item(1, 0)->data(Qt::UserRole).toString(), NAME_MODDESC[6]);
  EXPECT_EQ(Child<QLabel>(d.get(), "lbFound")->text(), "2");
  // Three cycles: the bar starts half full of 0..200.
  EXPECT_EQ(Child<QProgressBar>(d.get(), "ProgressBar1")->maximum(), 200);
  EXPECT_GE(Child<QProgressBar>(d.get(), "ProgressBar1")->value(), 100);

  // The second and later requests carry the listed devices.
  ASSERT_GE(socket.sentSizes.size(), 2u);
  // The first request is 8 bytes. Each listed device adds 12, so with two devices the last one is
  // 8 + 2 * 12 = 32.
  EXPECT_EQ(socket.sentSizes.front(), 8u);
  EXPECT_EQ(socket.sentSizes.back(), 8u + 2 * 12u);
  // The socket is closed once the search ends.
  EXPECT_FALSE(socket.IsOpen());

  // Start writes every choice, even defaults: range off, end mode, the typed start, the default
  // mask and all families.
  EXPECT_EQ(Stored("IPOfRange_use"), 0);
  EXPECT_EQ(Stored("IPOfRange_choice"), 0);
  EXPECT_EQ(ReadRegString(szRegKeySystem, "IPOfRange_startIP", "?"), "10.1.1.1");
  EXPECT_EQ(ReadRegString(szRegKeySystem, "IPOfRange_netmask", "?"), "255.255.255.0");
  EXPECT_EQ(Stored("Search All"), 1);
  EXPECT_EQ(Stored("K7710"), 1);
  EXPECT_EQ(Stored("Tramix 4410"), 1);
  // After a search the setting controls stay disabled. Only Start and Stop remain usable.
  for (const char* n : {"btnCancelSearch", "ckAll", "ckSearchRange", "etStartIP", "ckK7710"})
    EXPECT_FALSE(d->findChild<QWidget*>(n)->isEnabled()) << n;
  EXPECT_TRUE(Child<QPushButton>(d.get(), "btnStartSearch")->isEnabled());
  EXPECT_TRUE(Child<QPushButton>(d.get(), "btnStop")->isEnabled());
  // The busy cursor set during the search is removed again.
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  EXPECT_TRUE(d->Stopped());
}

TEST_F(SearchDialog, FiltersFromTheDialogApplyToTheAnswers) {
  // Mask mode over 10.9.0.0/16, K7710 only.
  WriteRegInteger(szRegKeySystem, "IPOfRange_use", 1);
  WriteRegInteger(szRegKeySystem, "IPOfRange_choice", 1);
  WriteRegString(szRegKeySystem, "IPOfRange_startIP", "10.9.1.1");
  WriteRegString(szRegKeySystem, "IPOfRange_netmask", "255.255.0.0");
  WriteRegInteger(szRegKeySystem, "Search All", 0);
  WriteRegInteger(szRegKeySystem, "K7710", 1);
  WriteRegInteger(szRegKeySystem, "Tramix 4410", 0);
  socket.queue.push_back(Answer(0x0115, 0x01, {10, 9, 200, 7}, "in"));
  socket.queue.push_back(Answer(0x0115, 0x02, {10, 8, 200, 7}, "outside"));
  socket.queue.push_back(Answer(0x0203, 0x03, {10, 9, 1, 5}, "other family"));
  auto d = Make();
  EXPECT_EQ(ExecPressing(*d, "btnStartSearch"), QDialog::Accepted);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].szServerName, "in");

  // No family ticked: nothing passes.
  found.clear();
  socket.queue.push_back(Answer(0x0115, 0x01, {10, 9, 200, 7}, "in"));
  auto d2 = Make();
  d2->show();
  // Unticking the only chosen family before Start leaves no family. The untick is stored as K7710
  // = 0.
  Child<QCheckBox>(d2.get(), "ckK7710")->setChecked(false);
  EXPECT_EQ(ExecPressing(*d2, "btnStartSearch"), QDialog::Accepted);
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(Stored("K7710"), 0);
}

TEST_F(SearchDialog, TheWindowRunsWhileAnswersArriveAndStopEndsTheReceive) {
  ChattySocket chatty;
  // The dialog is built here directly around the chatty socket, not with Make, which uses the
  // fixture's scripted one.
  TfmSearch d(nullptr, found, host, &chatty);
  d.SetHostRefresh([this] {
    host.IPNodeList = interfaces;
    host.szNicIP = interfaces[0].szIP;
  });
  QPushButton* start = Child<QPushButton>(&d, "btnStartSearch");
  QPushButton* stop = Child<QPushButton>(&d, "btnStop");
  auto* lv = Child<QTableWidget>(&d, "lvEnum");
  int rowsSeenDuringReceive = -1;
  QElapsedTimer clock;
  // Start is queued so it is clicked from inside exec's loop.
  QTimer::singleShot(0, start, [start] { start->click(); });
  // Queued while the search thread sits in its receive phase: the dialog's
  // loop handles it and has already listed answers.
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &d, [&] {
    // The poll waits until Stop is enabled and at least ten receives have happened. The search is
    // then in a later receive phase, which never falls silent by itself.
    if (!stop->isEnabled() || chatty.receives < 10) return;
    poll.stop();
    // -2 marks that the search had already finished when the poll fired. The GT check then fails.
    rowsSeenDuringReceive = d.Searching() ? lv->rowCount() : -2;
    clock.start();
    // The clock starts right before Stop, so `afterStopMs` measures how long the receive takes to
    // notice the interrupt.
    stop->click();
  });
  poll.start(20);
  EXPECT_EQ(d.exec(), QDialog::Accepted);
  const qint64 afterStopMs = clock.elapsed();
  EXPECT_GT(rowsSeenDuringReceive, 0);
  // Every device the search found also got a row, including those found up to the stop.
  EXPECT_EQ(static_cast<int>(found.size()), lv->rowCount());
  // Without the interrupt the phase would run for ten receive time-outs.
  EXPECT_LT(afterStopMs, 2000);
  EXPECT_FALSE(chatty.IsOpen());
  EXPECT_TRUE(d.Stopped());
}

TEST_F(SearchDialog, NoHostInterfaceEndsBeforeSearching) {
  // With no interfaces, the refresh sets an empty NIC address.
  interfaces.clear();
  auto d = Make();
  EXPECT_EQ(ExecPressing(*d, "btnStartSearch"), QDialog::Accepted);
  EXPECT_EQ(socket.opens, 0);
  EXPECT_TRUE(found.empty());
  // Storing the choices happens before the interface check, so it survives the early end.
  EXPECT_EQ(Stored("Search All"), 1);  // the choices were stored first
}

TEST_F(SearchDialog, ASettingsErrorAtStartIsShownAndTheDialogStillCloses) {
  auto d = Make();
  // The refresh hook throws as a settings read would. Its message is shown as is, and the dialog
  // still closes as accepted.
  d->SetHostRefresh([] { throw RegistryError("Invalid data type for 'NIC_IP'"); });
  EXPECT_EQ(ExecPressing(*d, "btnStartSearch"), QDialog::Accepted);
  EXPECT_EQ(Messages(), std::vector<std::string>{"Invalid data type for 'NIC_IP'"});
  EXPECT_EQ(socket.opens, 0);
  // The busy cursor is removed on this error path too.
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  EXPECT_TRUE(d->Stopped());
}

}  // namespace
}  // namespace orv::uitest
