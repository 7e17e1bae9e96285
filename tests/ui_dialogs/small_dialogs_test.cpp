// The search length setting, the restart countdown, the add-device dialog
// and the interface choice.
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QRegularExpression>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "ui/main/frm_about.h"
#include "ui/main/frm_mod_add.h"
#include "ui/search/frm_search_wait.h"
#include "ui/main/frm_wait.h"
#include "devices/mod_nx9000.h"
#include "host/settings.h"
#include "ui/main/frm_nic.h"
#include "ui_test_support.h"

namespace orv::uitest {
namespace {

using SmallDialogs = DialogTest;

// Opens the search length dialog, types `text` (when given) and saves.
QString OpenSearchWait(const char* text, bool save) {
  // Each call builds a fresh dialog, so the field shows what is stored at that moment.
  ui::Tfm_SearchWait d;
  auto* edit = Child<QLineEdit>(&d, "Edt_SearchCountSec");
  QString shown;
  // This runs once exec's loop starts. It records the text shown on opening before typing
  // anything, then saves or rejects.
  QTimer::singleShot(0, &d, [&] {
    shown = edit->text();
    if (text) edit->setText(text);
    if (save) Child<QPushButton>(&d, "BitBtn_Save")->click();
    else d.reject();
  });
  const int r = d.exec();
  EXPECT_EQ(r, save ? QDialog::Accepted : QDialog::Rejected);
  return shown;
}

TEST_F(SmallDialogs, SearchLengthShowsTheStoredValueAndStoresWhatIsSaved) {
  // With no key stored the field shows 3. Saving "12" stores 12.
  EXPECT_EQ(OpenSearchWait("12", true), "3");  // nothing stored yet
  EXPECT_EQ(ReadRegInteger(szRegKeySystem, "Search_Timeout", -1), 12);
  EXPECT_EQ(OpenSearchWait("x", true), "12");
  EXPECT_EQ(ReadRegInteger(szRegKeySystem, "Search_Timeout", -1), 3);  // not a number
  EXPECT_EQ(OpenSearchWait("-1", true), "3");
  // A value below the minimum is stored unchanged. Only non-numbers fall back to 3.
  EXPECT_EQ(ReadRegInteger(szRegKeySystem, "Search_Timeout", -9), -1);  // stored as typed
  EXPECT_EQ(OpenSearchWait("7", false), "-1");  // closed without Save
  EXPECT_EQ(ReadRegInteger(szRegKeySystem, "Search_Timeout", -9), -1);

  ui::Tfm_SearchWait d;
  EXPECT_EQ(d.windowTitle(), "Setting I/O Server");
  // The field takes at most two characters, so "-1" fits but any three-digit value does not.
  EXPECT_EQ(Child<QLineEdit>(&d, "Edt_SearchCountSec")->maxLength(), 2);
  // Values a search cannot run as typed are pointed out beside the field.
  d.show();
  auto* note = Child<QLabel>(&d, "lbMinimum");
  EXPECT_TRUE(note->isVisible());  // -1 is stored
  EXPECT_EQ(note->text(), "A search always runs at least 2 Secs.");
  Child<QLineEdit>(&d, "Edt_SearchCountSec")->setText("2");
  // The note follows the text as it is edited. At 2, the minimum itself, it hides.
  EXPECT_FALSE(note->isVisible());
}

TEST_F(SmallDialogs, RestartWaitCountsFromSixToZeroAndClosesItself) {
  ui::TfmWait d;
  EXPECT_EQ(d.windowTitle(), "Restarting I/O Server");
  EXPECT_EQ(Child<QLabel>(&d, "lbTime")->text(), "6");
  // There is one tick per second, so the six steps take six seconds at normal speed.
  EXPECT_EQ(d.Timer()->interval(), 1000);
  EXPECT_FALSE(d.Timer()->isActive());  // runs once shown
  d.Timer()->setInterval(30);           // the same steps, faster
  QStringList shown;
  QObject::connect(&d, &ui::TfmWait::countShown, [&](const QString& t) { shown << t; });
  QTimer::singleShot(0, &d, [&] {
    QTest::keyClick(&d, Qt::Key_Escape);  // no early way out
    // Closing the window does not end the dialog either. exec returns Accepted only after the
    // count reaches 0.
    d.close();
  });
  QElapsedTimer clock;
  clock.start();
  EXPECT_EQ(d.exec(), QDialog::Accepted);
  // Six ticks of 30 ms make 180 ms. The 10 ms of slack allows for timer coarseness.
  EXPECT_GE(clock.elapsed(), 6 * 30 - 10);
  // "6" is set before the timer starts. countShown fires only on ticks, from 5 down to 0.
  EXPECT_EQ(shown, (QStringList{"5", "4", "3", "2", "1", "0"}));
  EXPECT_EQ(d.Count(), 0);
  EXPECT_FALSE(d.Timer()->isActive());
}

TEST_F(SmallDialogs, ACountdownFromADeviceThreadNeverHoldsTheWindow) {
  // A device thread's restart shows the dialog through a queued signal and
  // counts its own six seconds; the window's loop keeps running meanwhile,
  // and a countdown object going away ends the thread's wait.
  auto countdown = std::make_unique<ui::QtRestartCountdown>();
  std::atomic<bool> over{false};
  std::thread device([&] {
    // Run blocks the device thread until the countdown ends or its object goes away.
    countdown->Run();
    over = true;
  });
  ui::TfmWait* shown = nullptr;
  // The dialog is found among the visible top-level windows. It appears only after the queued
  // signal reaches the GUI thread.
  ASSERT_TRUE(QTest::qWaitFor([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<ui::TfmWait*>(w); d && d->isVisible()) shown = d;
    return shown != nullptr;
  }, 3000));
  EXPECT_FALSE(over.load());
  QElapsedTimer gap;
  gap.start();
  qint64 longest = 0;
  (void)QTest::qWaitFor(  // runs the loop for a second, timing each pass
      [&] {
        // The predicate runs once per pass of the event loop. restart() returns the time since the
        // previous pass, and the largest of these gaps is kept.
        longest = std::max(longest, gap.restart());
        return false;
      },
      1000);
  EXPECT_LT(longest, 200);  // the loop ran all along
  const auto t0 = std::chrono::steady_clock::now();
  // Destroying the countdown while Run waits must release it. The join then finishing within a
  // second shows it did.
  countdown.reset();
  device.join();
  EXPECT_TRUE(over.load());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  // The dialog outlives the countdown and is closed by hand.
  shown->close();
}

class ModAdd : public DialogTest {
 protected:
  void SetUp() override {
    DialogTest::SetUp();
    // There are four interfaces of different kinds. Only some of them are offered by the dialog.
    host.IPNodeList = {Node("127.0.0.1", "lo (loopback)", 24, 5), Node("10.0.0.5", "eth0 (Ethernet)", 6, 5),
                  Node("10.1.0.5", "wlan0 (wireless)", 71, 5), Node("10.2.0.5", "br0 (bridge)", 6, 2)};
    // This module's address is the one AnAddressInUseIsRefusedAndTheDialogStaysOpen reuses.
    used.szConnection = "192.168.127.20";
    // The list holds both the product and the module, so the in-use check sees 192.168.127.20.
    list = {&product, &used};
  }
  TIOObject product{1, "Scoutix"};
  TModNx9000 used{0};
  TIOObjList list;
};

TEST_F(ModAdd, OkNeedsAnAddressAndAProductTarget) {
  ui::TfmModAdd d(nullptr, &product, &list, host.IPNodeList);
  EXPECT_EQ(d.windowTitle(), "Scoutix - Add New Module");
  auto* ok = Child<QPushButton>(&d, "btnOK");
  auto* ip = Child<QLineEdit>(&d, "cbIP");
  EXPECT_FALSE(ok->isEnabled());
  ip->setText("10.0.0.9");
  // OK follows the address field on every edit, enabling and disabling with it.
  EXPECT_TRUE(ok->isEnabled());
  ip->clear();
  EXPECT_FALSE(ok->isEnabled());

  // With a module rather than the product as target, an address alone does not enable OK.
  ui::TfmModAdd onModule(nullptr, &used, &list, host.IPNodeList);
  Child<QLineEdit>(&onModule, "cbIP")->setText("10.0.0.9");
  EXPECT_FALSE(Child<QPushButton>(&onModule, "btnOK")->isEnabled());

  // Only Ethernet interfaces are offered, in list order, the first chosen.
  auto* nic = Child<QComboBox>(&d, "cbINT");
  ASSERT_EQ(nic->count(), 2);
  EXPECT_EQ(nic->itemText(0), "eth0 (Ethernet)");
  EXPECT_EQ(nic->itemText(1), "br0 (bridge)");
  EXPECT_EQ(nic->currentIndex(), 0);
}

TEST_F(ModAdd, AnAddressInUseIsRefusedAndTheDialogStaysOpen) {
  ui::TfmModAdd d(nullptr, &product, &list, host.IPNodeList);
  d.show();
  Child<QLineEdit>(&d, "cbIP")->setText("192.168.127.20");
  Child<QPushButton>(&d, "btnOK")->click();
  EXPECT_EQ(Messages(), std::vector<std::string>{"The IP address has already been used !"});
  EXPECT_TRUE(d.isVisible());
  // On the refusal nothing is filled in. The interface address stays empty.
  EXPECT_TRUE(d.szInterfaceIP.empty());
}

TEST_F(ModAdd, AnEmptyDropDownListEndsOkWithTheListIndexError) {
  ui::TfmModAdd d(nullptr, &product, &list, host.IPNodeList);
  d.show();
  Child<QLineEdit>(&d, "cbIP")->setText("192.168.127.21");
  Child<QPushButton>(&d, "btnOK")->click();
  // The model list has no entries: the interface is taken, the model is not.
  EXPECT_EQ(Messages(), std::vector<std::string>{"List index out of bounds (-1)"});
  EXPECT_EQ(ui::MessageScript::Shown()[0].icon, ui::MsgIcon::Error);
  // The interface is read before the model lookup fails. Its address stays set while the device
  // address and class do not.
  EXPECT_EQ(d.szInterfaceIP, "10.0.0.5");
  EXPECT_TRUE(d.szDeviceIP.empty());
  EXPECT_EQ(d.nModuleClass, 0);
  EXPECT_TRUE(d.isVisible());

  host.IPNodeList = {Node("127.0.0.1", "lo (loopback)", 24, 5)};  // no Ethernet interface
  ui::TfmModAdd noNic(nullptr, &product, &list, host.IPNodeList);
  noNic.show();
  Child<QLineEdit>(&noNic, "cbIP")->setText("192.168.127.21");
  ui::MessageScript::Clear();
  Child<QPushButton>(&noNic, "btnOK")->click();
  // With no interface offered, the same index error comes up and no interface address is taken.
  EXPECT_EQ(Messages(), std::vector<std::string>{"List index out of bounds (-1)"});
  EXPECT_TRUE(noNic.szInterfaceIP.empty());
}

TEST_F(SmallDialogs, InterfaceChoiceOffersUsableInterfacesAndStoresTheChoice) {
  host.IPNodeList = {Node("127.0.0.1", "lo (loopback)", 24, 5), Node("10.0.0.5", "eth0 (Ethernet)", 6, 5),
                Node("10.3.0.5", "eth1 (Ethernet)", 6, 0), Node("10.2.0.5", "br0 (bridge)", 6, 2)};
  host.szNicIP = "10.2.0.5";
  {
    // Of the four interfaces only eth0 and br0 are listed, each with its address.
    ui::TfmNIC d(host);
    EXPECT_EQ(d.windowTitle(), "Select Host Network Interface");
    auto* cb = Child<QComboBox>(&d, "cbNIC");
    ASSERT_EQ(cb->count(), 2);
    EXPECT_EQ(cb->itemText(0), "eth0 (Ethernet) - 10.0.0.5");
    EXPECT_EQ(cb->itemText(1), "br0 (bridge) - 10.2.0.5");
    EXPECT_EQ(cb->currentIndex(), 1);  // the current choice
    cb->setCurrentIndex(0);
    QTimer::singleShot(0, &d, [&] { Child<QPushButton>(&d, "btnOK")->click(); });
    EXPECT_EQ(d.exec(), QDialog::Accepted);
  }
  // OK both stores the chosen address and updates the host in memory.
  EXPECT_EQ(ReadRegString(szRegKeySystem, "NIC_IP", "?"), "10.0.0.5");
  EXPECT_EQ(host.szNicIP, "10.0.0.5");

  {
    ui::TfmNIC d(host);  // Cancel changes nothing
    auto* cb = Child<QComboBox>(&d, "cbNIC");
    EXPECT_EQ(cb->currentIndex(), 0);
    cb->setCurrentIndex(1);
    QTimer::singleShot(0, &d, [&] { Child<QPushButton>(&d, "BitBtn1")->click(); });
    EXPECT_EQ(d.exec(), QDialog::Rejected);
  }
  EXPECT_EQ(ReadRegString(szRegKeySystem, "NIC_IP", "?"), "10.0.0.5");
  EXPECT_EQ(host.szNicIP, "10.0.0.5");

  host.szNicIP = "10.9.9.9";  // gone: the first entry is offered
  {
    ui::TfmNIC d(host);
    EXPECT_EQ(Child<QComboBox>(&d, "cbNIC")->currentIndex(), 0);
  }
  host.IPNodeList = {Node("127.0.0.1", "lo (loopback)", 24, 5)};
  {
    ui::TfmNIC d(host);  // nothing usable: nothing to confirm
    EXPECT_EQ(Child<QComboBox>(&d, "cbNIC")->count(), 0);
    // With nothing listed, OK is disabled. Calling its handler directly still leaves the dialog
    // rejected.
    EXPECT_FALSE(Child<QPushButton>(&d, "btnOK")->isEnabled());
    d.btnOKClick();
    EXPECT_EQ(d.result(), QDialog::Rejected);
  }
  // The host keeps its previous, vanished address, and the stored one is untouched.
  EXPECT_EQ(host.szNicIP, "10.9.9.9");
  EXPECT_EQ(ReadRegString(szRegKeySystem, "NIC_IP", "?"), "10.0.0.5");
}

TEST_F(SmallDialogs, AboutBoxClosesWithItsButton) {
  ui::TfmAbout d;
  EXPECT_EQ(d.windowTitle(), "About");
  // The version label must read "Version " followed by three dot-separated numbers.
  EXPECT_TRUE(QRegularExpression("^Version \\d+\\.\\d+\\.\\d+$").match(Child<QLabel>(&d, "lbVersion")->text()).hasMatch());
  QTimer::singleShot(0, &d, [&] { Child<QPushButton>(&d, "BitBtn1")->click(); });
  EXPECT_EQ(d.exec(), QDialog::Accepted);
}

}  // namespace
}  // namespace orv::uitest
