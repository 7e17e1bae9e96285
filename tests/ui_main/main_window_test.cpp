// Main window: start-up, tree building and selection, sorting commands,
// status bar texts, closing rules.
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include "host/settings.h"
#include <QTextDocument>

#include "main_test_support.h"

namespace orv::maintest {
namespace {

using ui::MessageScript;

class StartTest : public MainWindowTest {
 protected:
  void SetUp() override {
    MainWindowTest::SetUp();
    found = {Device(0, "192.168.127.2", "00-90-E8-00-00-02"),
             Device(4, "192.168.127.10", "00-90-E8-00-00-10"),
             Device(20, "192.168.127.2", "00-90-E8-00-00-22")};
  }
};

TEST_F(StartTest, FirstSearchRunsOnceHalfASecondAfterTheWindowIsFirstShown) {
  Create();
  auto* timer = window->findChild<QTimer*>("Timer1");
  ASSERT_NE(timer, nullptr);
  EXPECT_EQ(timer->interval(), 500);
  EXPECT_FALSE(timer->isActive());
  EXPECT_FALSE(window->bReady);
  EXPECT_EQ(window->Status()->text(), "Ready");
  window->show();  // never activated
  EXPECT_FALSE(window->isActiveWindow());
  EXPECT_TRUE(timer->isActive());
  QTest::qWait(200);
  EXPECT_EQ(searches, 0);
  QTRY_COMPARE_WITH_TIMEOUT(searches, 1, 2000);
  EXPECT_TRUE(window->bReady);
  EXPECT_TRUE(window->dtStart.isValid());
  EXPECT_TRUE(window->findChild<QTimer*>("TimerNow")->isActive());
  // Showing it again never starts it again.
  window->hide();
  window->show();
  EXPECT_FALSE(timer->isActive());
  QTest::qWait(700);
  EXPECT_EQ(searches, 1);
}

TEST_F(StartTest, SearchFillsTreeByConnectionAndShowsTheList) {
  Start();
  EXPECT_EQ(TreeTexts(), (std::vector<std::string>{"Host:10.9.8.7", "Orvistar", "192.168.127.10",
                                                   "Tramix 4410-5-RJ45-C", "192.168.127.2",
                                                   "K7710-GPRS-C", "K7710-GPRS-C-T"}));
  EXPECT_EQ(window->Status()->text(), "Ready");
  EXPECT_FALSE(window->findChild<QWidget*>("ProgressBar1")->isVisible());
  EXPECT_TRUE(window->isMaximized());
  EXPECT_EQ(window->mScoutix->szHostIP, "10.9.8.7");
  // Selection went past the data-less root to the product, whose view shows.
  QTreeWidgetItem* cur = window->Tree()->currentItem();
  ASSERT_NE(cur, nullptr);
  EXPECT_EQ(cur->text(0), "Orvistar");
  EXPECT_TRUE(window->DeviceList()->isVisible());
  EXPECT_TRUE(routes.empty());
  EXPECT_TRUE(window->findChild<QAction*>("muByConnection")->isChecked());
  EXPECT_FALSE(window->findChild<QAction*>("muByModule")->isChecked());
  // Two devices at one address look alike in the tree but for their tips.
  QTextDocument tip;
  tip.setHtml(FindNode("Tramix 4410-5-RJ45-C")->toolTip(0));
  EXPECT_EQ(tip.toPlainText().toStdString(), "rtu\n192.168.127.10\n00-90-E8-00-00-10");
  // Every command and device node has a picture, from the theme or Qt's own.
  for (const char* name : {"btnAutoSearch", "btnSortCon", "btnSortServer"})
    EXPECT_FALSE(window->findChild<QAction*>(name)->icon().isNull()) << name;
  for (const char* name : {"btnUpgrade", "btnImport", "btnExport", "btnChangeIP"})
    EXPECT_FALSE(window->findChild<QToolButton*>(name)->icon().isNull()) << name;
  for (const char* node : {"Orvistar", "192.168.127.10", "K7710-GPRS-C"})
    EXPECT_FALSE(FindNode(node)->icon(0).isNull()) << node;
  EXPECT_FALSE(ui::CommandIcon("no-such-icon-anywhere", QStyle::SP_DialogSaveButton).isNull());
}

TEST_F(StartTest, NamesFromDevicesAreShownAsPlainText) {
  // A name a hostile device sends: markup that would load an image of
  // 99999 x 99999 pixels, and a bidi override that would reverse the rest.
  const std::string name = "<b>Pump</b><img src='/etc/hostname' width=99999 height=99999>\xE2\x80\xAE" "evil";
  found = {Device(4, "192.168.127.10", "00-90-E8-00-00-10", name)};
  Start();
  const std::string shown = "<b>Pump</b><img src='/etc/hostname' width=99999 height=99999>\\u202Eevil";
  QTextDocument tip;
  tip.setHtml(FindNode("Tramix 4410-5-RJ45-C")->toolTip(0));
  EXPECT_EQ(tip.toPlainText().toStdString(), shown + "\n192.168.127.10\n00-90-E8-00-00-10");
  EXPECT_EQ(tip.toHtml().indexOf("<img"), -1) << "the name's markup became an image";
  EXPECT_EQ(tip.toHtml().indexOf("<b>"), -1);
  QTableWidget* list = window->DeviceList()->List();
  ASSERT_EQ(list->rowCount(), 1);
  EXPECT_EQ(list->item(0, 1)->text().toStdString(), shown);
}

TEST_F(StartTest, ByRTURegroupsAndMovesTheCheckMark) {
  Start();
  window->findChild<QAction*>("btnSortServer")->trigger();
  EXPECT_EQ(window->nSortMode, 4);
  EXPECT_EQ(TreeTexts(),
            (std::vector<std::string>{"Host:10.9.8.7", "Orvistar", "K7710-GPRS-C", "192.168.127.2",
                                      "K7710-GPRS-C-T", "192.168.127.2", "Tramix 4410-5-RJ45-C",
                                      "192.168.127.10"}));
  EXPECT_TRUE(window->findChild<QAction*>("muByModule")->isChecked());
  EXPECT_FALSE(window->findChild<QAction*>("muByConnection")->isChecked());
  window->findChild<QAction*>("muByConnection")->trigger();
  EXPECT_EQ(window->nSortMode, 1);
  EXPECT_TRUE(window->findChild<QAction*>("btnSortCon")->isChecked());
  EXPECT_FALSE(window->findChild<QAction*>("btnSortServer")->isChecked());
}

TEST_F(StartTest, SelectingADeviceAddsItsRouteAndShowsItsView) {
  Start();
  QTreeWidgetItem* dev = FindNode("Tramix 4410-5-RJ45-C");
  ASSERT_NE(dev, nullptr);
  window->Tree()->setCurrentItem(dev);
  SettleRoutes();
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0], std::make_tuple(std::string("10.9.8.7"), std::string("192.168.127.10"),
                                       std::string("00-90-E8-00-00-10")));
  EXPECT_FALSE(window->DeviceList()->isVisible());
  TIOObject* m = window->mScoutix->IOObjList[1];
  ASSERT_NE(m->pView, nullptr);
  EXPECT_TRUE(dynamic_cast<QWidget*>(m->pView)->isVisible());
  // Selecting it again (after another node) adds the route again.
  window->Tree()->setCurrentItem(FindNode("Orvistar"));
  EXPECT_FALSE(dynamic_cast<QWidget*>(m->pView)->isVisible());
  window->Tree()->setCurrentItem(dev);
  SettleRoutes();
  EXPECT_EQ(routes.size(), 2u);
}

// A console that is embedded at once and records who has the keyboard.
struct KeyboardLog {
  std::vector<std::string> events;
};
class KeyboardConsole : public ui::ConsoleProcess {
 public:
  explicit KeyboardConsole(KeyboardLog& log) : log_(log) {}
  ui::ConsoleStart Start(QWidget*, const std::string& address, std::function<void(bool)>,
                         std::function<void()>) override {
    address_ = address;
    log_.events.push_back("start " + address);
    return ui::ConsoleStart::kRunning;
  }
  void Stop() override {}
  bool TakeKeyboard() override {
    log_.events.push_back("console " + address_);
    return true;
  }
  bool ReturnKeyboard(QWidget*) override {
    log_.events.push_back("window");
    return true;
  }

 private:
  KeyboardLog& log_;
  std::string address_;
};

TEST_F(StartTest, AClickedDeviceGetsTheKeyboardAndTypeAheadNeverMovesAwayFromIt) {
  KeyboardLog keys;
  Create();
  window->MakeConsoleProcess = [&] { return std::make_unique<KeyboardConsole>(keys); };
  window->Timer1Timer();
  window->show();
  QTreeWidget* tree = window->Tree();
  auto click = [&](const char* node) {
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualItemRect(FindNode(node)).center());
    SettleRoutes();  // the console starts once the device's entries are made
  };
  // Keys alone move through the tree and leave the keyboard there. The
  // console starts once the device's host entries are made, not before.
  tree->setFocus();
  QTest::keyClick(tree, Qt::Key_Down);
  EXPECT_TRUE(keys.events.empty());
  SettleRoutes();
  EXPECT_EQ(keys.events, (std::vector<std::string>{"start 192.168.127.10"}));
  keys.events.clear();
  // A click on a device gives its console the keyboard.
  click("Tramix 4410-5-RJ45-C");
  EXPECT_EQ(keys.events, (std::vector<std::string>{"console 192.168.127.10"}));
  // Letters that still reach the tree go to the console, not the type-ahead
  // ("K" would jump to the K7710 below).
  QTest::keyClicks(tree, "K7");
  EXPECT_EQ(tree->currentItem()->text(0), "Tramix 4410-5-RJ45-C");
  // A click on the same device takes the keyboard back: the type-ahead works.
  keys.events.clear();
  click("Tramix 4410-5-RJ45-C");
  EXPECT_EQ(keys.events, (std::vector<std::string>{"window"}));
  QTest::keyClicks(tree, "K");
  EXPECT_EQ(tree->currentItem()->text(0), "K7710-GPRS-C");
  // Enter hands it to the console of the device reached with the keys.
  SettleRoutes();
  keys.events.clear();
  QTest::keyClick(tree, Qt::Key_Return);
  SettleRoutes();
  EXPECT_EQ(keys.events, (std::vector<std::string>{"console 192.168.127.2"}));
  // Another device's console takes over; the first gives it up on hiding.
  keys.events.clear();
  click("Tramix 4410-5-RJ45-C");
  EXPECT_EQ(keys.events, (std::vector<std::string>{"window", "start 192.168.127.10", "console 192.168.127.10"}));
}

TEST_F(StartTest, HeadingsAreSkippedAndTheHighlightStaysOnTheNodeShown) {
  Start();
  window->show();
  QTreeWidget* tree = window->Tree();
  // The highlight is one node, the current one, and its view is the one shown.
  auto shown = [&]() -> std::string {
    QCoreApplication::processEvents();
    QTreeWidgetItem* cur = tree->currentItem();
    const QList<QTreeWidgetItem*> sel = tree->selectedItems();
    if (!cur || sel.size() != 1 || sel[0] != cur) return "highlight is not the current node";
    auto* o = static_cast<TIOObject*>(cur->data(0, Qt::UserRole).value<void*>());
    QWidget* view = !o ? nullptr
                    : o->nIOType == IOTYPE_MODULE ? dynamic_cast<QWidget*>(o->pView)
                                                  : static_cast<QWidget*>(window->DeviceList());
    if (!view || !view->isVisible()) return cur->text(0).toStdString() + " without its view";
    return cur->text(0).toStdString();
  };
  // A click on a heading passes the selection downwards.
  QTreeWidgetItem* heading = FindNode("192.168.127.2");
  QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualItemRect(heading).center());
  EXPECT_EQ(shown(), "K7710-GPRS-C");
  // The Up arrow from the first device under "192.168.127.2" lands on that
  // heading and moves on upwards to the device above it.
  tree->setFocus();
  QTest::keyClick(tree, Qt::Key_Up);
  EXPECT_TRUE(window->bKeyUp);
  EXPECT_EQ(shown(), "Tramix 4410-5-RJ45-C");
  // Down onto the heading goes on to its first device.
  QTest::keyClick(tree, Qt::Key_Down);
  EXPECT_FALSE(window->bKeyUp);
  EXPECT_EQ(shown(), "K7710-GPRS-C");
  // The root has nothing above: Up from the product comes back to it.
  QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualItemRect(FindNode("Orvistar")).center());
  EXPECT_EQ(shown(), "Orvistar");
  QTest::keyClick(tree, Qt::Key_Up);
  EXPECT_EQ(shown(), "Orvistar");
}

TEST_F(StartTest, ExitWithoutSearchingStillEmptiesTheInventory) {
  Start();
  found.clear();
  searchResult = 0;  // closed with Exit; the stop flag is still set
  window->muRescanClick();
  EXPECT_EQ(TreeTexts(), (std::vector<std::string>{"Host:10.9.8.7", "Orvistar"}));
  EXPECT_EQ(window->DeviceList()->List()->rowCount(), 0);
  EXPECT_TRUE(window->mScoutix->IOObjList.empty());
  EXPECT_FALSE(window->Io.halted.load());
}

TEST_F(StartTest, EmptyInterfaceAddressGivesBareHostRoot) {
  hostOps.RefreshInterfaces = [](HostInterfaces& host) { return host.szNicIP = ""; };
  found.clear();
  Start();
  EXPECT_EQ(TreeTexts(), (std::vector<std::string>{"Host:", "Orvistar"}));
}

TEST_F(StartTest, NetworkInterfaceOkRebuildsRootCancelChangesNothing) {
  Start();
  const int removals0 = routeLog.removeAll;
  window->muByModuleClick();
  QTimer::singleShot(0, [this] {
    window->Interfaces.szNicIP = "10.1.1.1";  // what the dialog's OK stores
    qobject_cast<QDialog*>(QApplication::activeModalWidget())->accept();
  });
  window->muNICClick();
  EXPECT_EQ(TreeTexts().front(), "Host:10.1.1.1");
  EXPECT_EQ(window->nSortMode, 4);
  EXPECT_EQ(routeLog.removeAll - removals0, 1);  // what was added on the old interface
  QTimer::singleShot(0, [this] {
    window->Interfaces.szNicIP = "10.2.2.2";
    qobject_cast<QDialog*>(QApplication::activeModalWidget())->reject();
  });
  window->muNICClick();
  EXPECT_EQ(TreeTexts().front(), "Host:10.1.1.1");
  EXPECT_EQ(searches, 1);  // no search started
  EXPECT_EQ(routeLog.removeAll - removals0, 1);
}

TEST_F(StartTest, CommandsAreDisabledDuringASearch) {
  Create();
  std::vector<bool> during;
  window->RunSearchDialog = [&](std::vector<IONODE>&, bool*) {
    for (const char* n : {"btnAutoSearch", "btnSortCon", "btnSortServer"})
      during.push_back(window->findChild<QAction*>(n)->isEnabled());
    for (const char* n : {"muFile", "muSystem"})
      during.push_back(window->findChild<QMenu*>(n)->menuAction()->isEnabled());
    during.push_back(window->findChild<QToolButton*>("tbFile")->isEnabled());
    EXPECT_FALSE(window->bReady);
    return 1;
  };
  window->Timer1Timer();
  EXPECT_EQ(during, std::vector<bool>(6, false));
  for (const char* n : {"btnAutoSearch", "btnSortServer"})
    EXPECT_TRUE(window->findChild<QAction*>(n)->isEnabled()) << n;
  for (const char* n : {"muFile", "muSystem", "muSort", "muHelp"})
    EXPECT_TRUE(window->findChild<QMenu*>(n)->menuAction()->isEnabled()) << n;
  EXPECT_TRUE(window->findChild<QToolButton*>("tbHelp")->isEnabled());
  // Nothing selected: the batch buttons are shown, and disabled.
  EXPECT_FALSE(window->findChild<QWidget*>("btnUpgrade")->isEnabled());
  EXPECT_FALSE(window->findChild<QWidget*>("btnUpgrade")->isHidden());
}

TEST_F(StartTest, ErrorDuringTheSearchLeavesTheWindowUsable) {
  Create();
  window->RunSearchDialog = [](std::vector<IONODE>&, bool*) -> int {
    throw std::runtime_error("socket gone");
  };
  EXPECT_THROW(window->Timer1Timer(), std::runtime_error);
  EXPECT_TRUE(window->bReady);
  EXPECT_TRUE(window->findChild<QAction*>("muRescan")->isEnabled());
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST(ElapsedTextTest, DaysThenTimeOfDay) {
  EXPECT_EQ(ui::ElapsedText(1 * 86400 + 2 * 3600 + 3 * 60 + 4), "1:02:03:04");
  EXPECT_EQ(ui::ElapsedText(0), "0:00:00:00");
  EXPECT_EQ(ui::ElapsedText(86399), "0:23:59:59");
  EXPECT_EQ(ui::ElapsedText(12 * 86400 + 59), "12:00:00:59");
}

TEST_F(StartTest, ClockShowsElapsedTime) {
  Start();
  window->dtStart = QDateTime::currentDateTime().addSecs(-(86400 + 2 * 3600 + 3 * 60 + 4));
  window->TimerNowTimer();
  EXPECT_EQ(window->findChild<QLabel*>("PanelElapse")->text(), "1:02:03:04");
  EXPECT_FALSE(window->findChild<QLabel*>("PanelNow")->text().isEmpty());
}

TEST_F(StartTest, ClosingRefusedSilentlyUntilReady) {
  Create();
  window->show();
  EXPECT_FALSE(window->close());
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(MessageScript::Shown().empty());
  EXPECT_FALSE(window->Io.halted.load());
}

TEST_F(StartTest, ExitQuestionNoKeepsYesCloses) {
  Start();
  window->show();
  MessageScript::Answer(ui::MB_NO);
  window->findChild<QAction*>("Exit1")->trigger();
  EXPECT_TRUE(window->isVisible());
  ASSERT_EQ(MessageScript::Shown().size(), 1u);
  const ui::ShownMessage& m = MessageScript::Shown()[0];
  EXPECT_EQ(m.text, "Click Yes to exit Orvistar.");
  EXPECT_EQ(m.icon, ui::MsgIcon::Question);
  EXPECT_EQ(m.buttons, ui::MB_YESNO);
  EXPECT_FALSE(window->Io.halted.load());
  EXPECT_EQ(released, 0);

  MessageScript::Answer(ui::MB_YES);
  EXPECT_TRUE(window->close());
  EXPECT_TRUE(window->Io.halted.load());
  EXPECT_EQ(released, 1);
  EXPECT_EQ(window->mScoutix, nullptr);
  EXPECT_TRUE(window->BannerImage.isNull());
}

TEST_F(StartTest, RouteRightsHintShownWhenRoutesAreRefused) {
  routesAllowed = false;
  Create();
  auto* hint = window->findChild<QLabel*>("lbRights");
  ASSERT_NE(hint, nullptr);
  EXPECT_FALSE(hint->isHidden());
  EXPECT_TRUE(hint->text().contains("cap_net_admin")) << hint->text().toStdString();
  routesAllowed = true;
  window.reset();
  Create();
  EXPECT_TRUE(window->findChild<QLabel*>("lbRights")->isHidden());
}

TEST_F(StartTest, TheWindowFitsA1024PixelScreenWhateverTheStatusSays) {
  routesAllowed = false;  // the rights hint is shown
  const std::string reason =
      "192.168.127.10 already has a permanent ARP entry for 02-00-00-00-00-99 that the program did not "
      "make; the device 00-90-E8-00-00-10 cannot be reached";
  routeLog.refusal = reason;
  Start();
  window->showNormal();
  auto fits = [&](const char* when) {
    QCoreApplication::processEvents();
    EXPECT_LE(window->minimumSizeHint().width(), 1024) << when;
    EXPECT_LE(window->minimumSize().width(), 1024) << when;
  };
  fits("device list and rights hint");
  window->Tree()->setCurrentItem(FindNode("Tramix 4410-5-RJ45-C"));
  SettleRoutes();
  auto* status = window->Status();
  ASSERT_TRUE(status->text().endsWith(QString::fromStdString(reason)));
  EXPECT_EQ(status->toolTip(), ui::PlainToolTip(status->text()));  // the whole text, where it is cut
  fits("console view and an unreachable device");
  window->resize(1024, 700);
  QCoreApplication::processEvents();
  EXPECT_LE(window->width(), 1024);
}

TEST_F(StartTest, SettingsTypeErrorIsShownAndTheWindowStillComes) {
  WriteRegString(szRegKeySystem, "Socket Timeout", "fast");
  Create();
  ASSERT_EQ(MessageScript::Shown().size(), 1u);
  EXPECT_EQ(MessageScript::Shown()[0].text, "Invalid data type for 'Socket Timeout'");
  EXPECT_EQ(MessageScript::Shown()[0].icon, ui::MsgIcon::Error);
  window->Timer1Timer();
  EXPECT_TRUE(window->bReady);
}

TEST_F(StartTest, LeavingTheSearchDialogBeforeAnySearchKeepsTheInventory) {
  Start();
  ASSERT_EQ(window->DeviceList()->List()->rowCount(), 3);
  const auto tree = TreeTexts();
  // The real dialog, left with Exit (and then with Esc) before searching.
  window->RunSearchDialog = [this](std::vector<IONODE>& out, bool* stopped) {
    return window->SearchDialog(out, stopped);
  };
  for (const auto key : {Qt::Key_unknown, Qt::Key_Escape}) {
    QTimer::singleShot(200, [key] {
      auto* d = QApplication::activeModalWidget();
      ASSERT_NE(d, nullptr);
      if (key == Qt::Key_Escape) QTest::keyClick(d, Qt::Key_Escape);
      else if (auto* exit = d->findChild<QPushButton*>("btnCancelSearch")) exit->click();
    });
    window->muRescanClick();
    EXPECT_EQ(window->DeviceList()->List()->rowCount(), 3) << key;
    EXPECT_EQ(TreeTexts(), tree) << key;
  }
}

TEST_F(StartTest, ShiftTabFromTheListReachesTheToolbarAndTheMenus) {
  Start();
  window->show();
  QApplication::setActiveWindow(window.get());
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  window->DeviceList()->List()->setFocus();
  std::vector<std::string> visited;
  for (int i = 0; i < 30; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
    QWidget* f = QApplication::focusWidget();
    visited.push_back(f ? f->objectName().toStdString() : "<none>");
  }
  std::string all;
  for (auto& v : visited) all += v + " ";
  EXPECT_NE(std::find(visited.begin(), visited.end(), "tbFile"), visited.end()) << all;
  EXPECT_NE(std::find(visited.begin(), visited.end(), "btnAutoSearch"), visited.end()) << all;
}

TEST_F(StartTest, MenusOpenFromTheKeyboard) {
  Start();
  window->show();
  QApplication::setActiveWindow(window.get());
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  auto* file = window->findChild<QToolButton*>("tbFile");
  EXPECT_EQ(file->accessibleName(), "File");
  // Alt+F opens File; F10 opens it too.
  for (const auto& [key, mods] : {std::pair{Qt::Key_F, Qt::AltModifier}, std::pair{Qt::Key_F10, Qt::NoModifier}}) {
    QMenu* menu = file->menu();
    // The menu runs its own loop: a timer looks at it and closes it.
    bool opened = false;
    QTimer::singleShot(300, [&] {
      opened = menu->isVisible();
      menu->close();
    });
    QTest::keyClick(window.get(), key, mods);
    QTest::qWait(400);
    EXPECT_TRUE(opened) << key;
  }
}

}  // namespace
}  // namespace orv::maintest
