// Choosing devices in the window and running the batch dialogs over them:
// selection to SelectedList, the enabling rule, the pop-up menus, and the
// restart, reset and upgrade dialogs with a scripted device operation.
#include <QAction>
#include <QApplication>
#include <QSignalSpy>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <fstream>

#include "ui/batch/frm_batch.h"
#include "main_test_support.h"

namespace orv::maintest {
namespace {

using Strings = std::vector<std::string>;

struct RecordingClock : BatchClock {
  std::atomic<int> pauses{0};
  void SleepMs(int32_t ms) override {
    if (ms == 2000) ++pauses;
  }
};

class BatchCommandsTest : public BatchDialogTest {
 protected:
  void SetUp() override {
    BatchDialogTest::SetUp();
    // Models 0 and 4: K7710-GPRS-C and Tramix 4410-5-RJ45-C.
    found = {Device(0, "10.0.0.3", "00-0A-00-00-00-03", "c"), Device(4, "10.0.0.1", "00-0A-00-00-00-01", "a"),
             Device(0, "10.0.0.2", "00-0A-00-00-00-02", "b"), Device(0, "10.0.0.4", "00-0A-00-00-00-04", "d")};
    Start();
  }
  QTableWidget* List() { return window->DeviceList()->List(); }
  int RowOf(const std::string& mac) {
    for (int r = 0; r < List()->rowCount(); ++r)
      if (List()->item(r, 4)->text().toStdString() == mac) return r;
    return -1;
  }
  void Click(const std::string& mac, Qt::KeyboardModifiers mods = {}) {
    const QRect rect = List()->visualRect(List()->model()->index(RowOf(mac), 1));
    QTest::mouseClick(List()->viewport(), Qt::LeftButton, mods, rect.center());
  }
  Strings Selected() { return window->mScoutix->SelectedList; }
  bool On(const char* name) {
    if (auto* a = window->findChild<QAction*>(name)) return a->isEnabled();
    return window->findChild<QToolButton*>(name)->isEnabled();
  }
};

TEST_F(BatchCommandsTest, SelectionFollowsTheListAcrossSortAndRefill) {
  // Rows are sorted by model: the three K7710 first.
  Click("00-0A-00-00-00-04");
  Click("00-0A-00-00-00-03", Qt::ControlModifier);
  Click("00-0A-00-00-00-02", Qt::ControlModifier);
  const Strings k7710 = Selected();
  ASSERT_EQ(k7710.size(), 3u);
  for (std::size_t i = 0; i < k7710.size(); ++i) EXPECT_EQ(RowOf(k7710[i]), static_cast<int>(i));  // list order
  EXPECT_TRUE(On("btnUpgrade"));
  EXPECT_TRUE(On("btnImport"));

  // Re-sort by address: the same devices stay selected, in their new order.
  window->DeviceList()->lvVexilColumnClick(3);
  EXPECT_EQ(Selected(), (Strings{"00-0A-00-00-00-02", "00-0A-00-00-00-03", "00-0A-00-00-00-04"}));
  for (int r = 0; r < List()->rowCount(); ++r)
    EXPECT_EQ(List()->selectionModel()->isRowSelected(r, {}), List()->item(r, 4)->text() != "00-0A-00-00-00-01");

  // Mixed models: firmware and import go off, the rest stays.
  Click("00-0A-00-00-00-01", Qt::ControlModifier);
  EXPECT_FALSE(On("btnUpgrade"));
  EXPECT_FALSE(On("btnImport"));
  EXPECT_TRUE(On("btnExport"));
  EXPECT_TRUE(On("btnChangeIP"));
  window->DeviceMenu()->aboutToShow();
  EXPECT_FALSE(On("FirmwareUpgrade1"));
  EXPECT_TRUE(On("muRemoteERestartModule"));
  EXPECT_TRUE(On("muRemoteEResetModule"));

  // A new search without one of them keeps the others selected.
  found.erase(found.begin() + 2);
  window->muRescanClick();
  EXPECT_EQ(Selected(), (Strings{"00-0A-00-00-00-03", "00-0A-00-00-00-04", "00-0A-00-00-00-01"}));

  // MAC texts matching no device count as one model.
  window->mScoutix->SelectedList = {"00-00-00-00-00-99"};
  window->muModRemoteEPopup();
  EXPECT_TRUE(On("btnUpgrade"));
  window->mScoutix->SelectedList.clear();
  window->muModRemoteEPopup();
  EXPECT_FALSE(On("btnExport"));
  // A module's AnnounceCommands enables restart and reset only.
  for (TIOObject* o : window->mScoutix->IOObjList)
    if (o && o->nIOType == IOTYPE_MODULE) {
      static_cast<TIOMod*>(o)->AnnounceCommands();
      break;
    }
  EXPECT_TRUE(On("muRemoteERestartModule"));
  EXPECT_TRUE(On("muRemoteEResetModule"));
  EXPECT_FALSE(On("FirmwareUpgrade1"));
}

TEST_F(BatchCommandsTest, PopUpMenusFromListTreeAndKeyboard) {
  Click("00-0A-00-00-00-04");
  Click("00-0A-00-00-00-03", Qt::ControlModifier);
  // A right-click on a row outside the selection selects it alone.
  const QRect rect = List()->visualRect(List()->model()->index(RowOf("00-0A-00-00-00-01"), 1));
  emit List()->customContextMenuRequested(rect.center());
  EXPECT_EQ(Selected(), Strings{"00-0A-00-00-00-01"});
  EXPECT_TRUE(window->DeviceMenu()->isVisible());
  window->DeviceMenu()->close();
  // The Menu key opens it for the selection as it is.
  QTest::keyClick(List(), Qt::Key_Menu);
  EXPECT_TRUE(window->DeviceMenu()->isVisible());
  EXPECT_EQ(Selected(), Strings{"00-0A-00-00-00-01"});
  window->DeviceMenu()->close();

  // A device node of the tree: that device alone.
  QTreeWidgetItem* node = FindNode("K7710-GPRS-C");
  ASSERT_NE(node, nullptr);
  window->PopupTreeMenu(node, QPoint(10, 10));
  EXPECT_EQ(Selected().size(), 1u);
  EXPECT_NE(Selected()[0], "00-0A-00-00-00-01");
  EXPECT_TRUE(window->DeviceMenu()->isVisible());
  window->DeviceMenu()->close();
  // The product node: the product's menu.
  window->PopupTreeMenu(FindNode("Orvistar"), QPoint(10, 10));
  EXPECT_TRUE(window->ProductMenu()->isVisible());
  window->ProductMenu()->close();
  // Every batch control carries its caption or hint as accessible name.
  for (const char* n : {"btnUpgrade", "btnImport", "btnExport", "btnChangeIP"})
    EXPECT_FALSE(window->findChild<QToolButton*>(n)->accessibleName().isEmpty()) << n;
}

TEST_F(BatchCommandsTest, RestartRunsInTheListsOrderAndStopsBeforeTheLast) {
  // Rows come in the order the device list gives the selection.
  window->mScoutix->SelectedList = {"00-0A-00-00-00-03", "00-0A-00-00-00-02", "00-0A-00-00-00-04"};
  ui::TfmRestart d(window->mScoutix.get(), window.get());
  std::vector<std::string> calls;
  RecordingClock clock;
  d.clock = &clock;
  // The dialog's entries go to the window's record of device entries.
  const auto& asked = routeLog.adds;
  routeLog.adds.clear();
  ASSERT_EQ(d.lvVexil->rowCount(), 3);
  EXPECT_EQ(d.lvVexil->item(0, 3)->text(), "10.0.0.3");  // found first
  EXPECT_EQ(d.lvVexil->item(1, 3)->text(), "10.0.0.2");
  EXPECT_EQ(d.lvVexil->item(2, 3)->text(), "10.0.0.4");
  EXPECT_TRUE(d.BitBtn_Stop->isEnabled());
  EXPECT_FALSE(d.btnExit->isEnabled());
  EXPECT_EQ(d.PB_Speed->maximum(), 3);
  d.deviceOperation = [&](BatchDevice& dev, TProgressBar*) -> int32_t {
    calls.push_back(dev.ip);
    if (calls.size() == 2)  // Stop during the second-to-last
      QMetaObject::invokeMethod(&d, [&] { d.BitBtn_Stop->click(); }, Qt::BlockingQueuedConnection);
    return calls.size() == 1 ? 2 : 0;
  };
  Run(d);
  EXPECT_EQ(calls, (Strings{"10.0.0.3", "10.0.0.2"}));
  EXPECT_EQ(Results(d), (Strings{"Fail", "Success", "Not started"}));
  EXPECT_EQ(clock.pauses, 2);  // also after the failure
  EXPECT_EQ(d.PB_Speed->value(), 3);
  EXPECT_TRUE(d.btnExit->isEnabled());
  EXPECT_FALSE(d.BitBtn_Stop->isEnabled());
  EXPECT_EQ(Messages(), (Strings{"User has stopped the 'Restart' procedure.\n\nPlease wait until the current "
                                 "process has finished.\n"}));
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], std::make_tuple(std::string("10.9.8.7"), std::string("10.0.0.3"),
                                       std::string("00-0A-00-00-00-03")));
  // Esc leaves once Exit is enabled.
  QTest::keyClick(&d, Qt::Key_Escape);
  EXPECT_FALSE(d.isVisible());
}

TEST_F(BatchCommandsTest, OneDeviceNeverStopsAndResetAsksForANewSearch) {
  window->mScoutix->SelectedList = {"00-0A-00-00-00-01"};
  RecordingClock clock;
  {
    ui::TfmReset d(window->mScoutix.get(), window.get());
    d.clock = &clock;
    EXPECT_FALSE(d.BitBtn_Stop->isEnabled());
    // Esc does nothing before Exit is enabled.
    QTest::keyClick(&d, Qt::Key_Escape);
    d.deviceOperation = [&](BatchDevice&, TProgressBar*) { return 3; };
    Run(d);
    EXPECT_EQ(Results(d), Strings{"Fail"});
    EXPECT_EQ(Messages(), Strings{"'Reset' function has finished: 0 succeeded, 1 failed."});
    EXPECT_EQ(clock.pauses, 1);
  }
  // Through the window: the question, Yes at the end starts a search.
  const int before = searches;
  ui::MessageScript::Clear();
  ui::MessageScript::Answer(ui::MB_YES);  // reset the devices?
  QTimer::singleShot(0, [&] {
    auto* d = window->findChild<ui::TfmReset*>();
    ASSERT_NE(d, nullptr);
    d->clock = &clock;
    d->deviceOperation = [](BatchDevice&, TProgressBar*) { return 0; };
    QObject::connect(d, &ui::TBatchListDialog::runFinished, d, [d] {
      ui::MessageScript::Answer(ui::MB_YES);  // new search?
      d->btnExit->click();
    });
  });
  window->muRemoteEResetModuleClick();
  EXPECT_EQ(Messages(), (Strings{"Do you really want to reset device to default?",
                                 "'Reset' function has finished: 1 succeeded, 0 failed.",
                                 "Do you want to initiate a new search for the device now?"}));
  EXPECT_EQ(searches, before + 1);  // the new search the user asked for
}

// ---- firmware upgrade ----------------------------------------------------------

using Bytes = std::vector<uint8_t>;

Bytes Image(std::size_t payload, uint8_t fill = 0x5A) {
  Bytes f(32, 0);
  std::memcpy(f.data(), "DAC!", 4);
  f[12] = 15;
  for (int i = 0; i < 4; ++i) f[16 + i] = static_cast<uint8_t>(payload >> (8 * i));
  uint16_t sum = 0;
  for (std::size_t i = 0; i < payload; ++i) sum = static_cast<uint16_t>(sum + static_cast<int8_t>(fill));
  f[20] = static_cast<uint8_t>(sum);
  f[21] = static_cast<uint8_t>(sum >> 8);
  f.insert(f.end(), payload, fill);
  return f;
}

class UpgradeTest : public BatchCommandsTest {
 protected:
  void TearDown() override {
    dlg.reset();  // before the window, its parent
    BatchCommandsTest::TearDown();
  }
  QString Write(const char* name, const Bytes& b) {
    const QString p = dir.filePath(name);
    std::ofstream(p.toStdString(), std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                                          static_cast<std::streamsize>(b.size()));
    return p;
  }
  // Runs the dialog over the three K7710 with the scripted file answers.
  void Upgrade(std::vector<QString> answers) {
    for (const QString& a : answers) ui::FileScript::Answer(a);
    window->mScoutix->SelectedList = {"00-0A-00-00-00-02", "00-0A-00-00-00-03", "00-0A-00-00-00-04"};
    dlg.reset();
    dlg = std::make_unique<ui::TfmUpgradeFirmware>(window->mScoutix.get(), window.get());
    dlg->deviceOperation = [this](BatchDevice& d, TProgressBar* bar) -> int32_t {
      ++contacted;
      // The bar shows the run: the devices done so far.
      QMetaObject::invokeMethod(dlg.get(), [this] { startValues.push_back(dlg->PB_Speed->value()); },
                                Qt::BlockingQueuedConnection);
      for (int i = 1; i <= 3; ++i) bar->SetPosition(i);
      return d.ip == "10.0.0.2" ? 4 : 0;
    };
    Run(*dlg);
  }
  QTemporaryDir dir;
  std::unique_ptr<ui::TfmUpgradeFirmware> dlg;
  std::atomic<int> contacted{0};
  std::vector<int> startValues;
};

TEST_F(UpgradeTest, ImageWithTrailingBytesGoesToEveryDevice) {
  Bytes img = Image(2 * 230 + 10);
  img.insert(img.end(), {1, 2, 3});  // trailing: neither summed nor sent
  Upgrade({Write("fw.q6p", img)});
  ASSERT_NE(dlg->Image(), nullptr);
  EXPECT_EQ(dlg->Image()->image.size(), 32u + 470u);
  EXPECT_EQ(ui::FileScript::Asked().at(0).filter, "Vexilon Q6200 Series file (*.q6p )|*.q6p");
  EXPECT_EQ(contacted, 3);
  EXPECT_EQ(startValues, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(dlg->PB_Speed->maximum(), 3);
  EXPECT_EQ(Results(*dlg), (Strings{"Fail", "Success", "Success"}));  // the list's order
  EXPECT_EQ(events, (Strings{"add 10.0.0.2", "add 10.0.0.3", "add 10.0.0.4"}));
  EXPECT_EQ(Messages(), Strings{"'Upgrade' function has finished: 2 succeeded, 1 failed."});
  EXPECT_TRUE(dlg->btnSaveResults->isEnabled());
  // Save Results: a CSV with one row per device.
  ui::FileScript::Answer(dir.filePath("results.csv"));
  dlg->btnSaveResults->click();
  std::ifstream in(dir.filePath("results.csv").toStdString());
  std::string header, first;
  std::getline(in, header);
  std::getline(in, first);
  EXPECT_EQ(header,
            "#,Server Name,Model,IP Address,MAC Address,Firmware Ver.,Status,Upgrade,Finished,New IP Address,"
            "New Firmware Ver.\r");
  EXPECT_EQ(first.rfind("1,b,K7710-GPRS-C,10.0.0.2,00-0A-00-00-00-02,1.2.3,Unlock,Fail,2", 0), 0u) << first;
}

TEST_F(UpgradeTest, BadFilesContactNoDevice) {
  Bytes magic = Image(10);
  magic[3] = '?';
  Bytes fixed14 = Image(10);
  fixed14[12] = 14;
  Bytes ffSum = Image(2, 0xFF);  // sums to 0xFFFE; stored as 0x01FE it is wrong
  ffSum[20] = 0xFE;
  ffSum[21] = 0x01;
  Bytes negative = Image(0);
  negative[19] = 0x80;
  Bytes shortFile = Image(100);
  shortFile.resize(80);
  for (auto [name, bytes] : std::vector<std::pair<const char*, Bytes>>{
           {"magic", magic}, {"fixed14", fixed14}, {"ffsum", ffSum}, {"negative", negative}, {"short", shortFile}}) {
    SCOPED_TRACE(name);
    ui::MessageScript::Clear();
    Upgrade({Write(name, bytes)});
    EXPECT_EQ(contacted, 0);
    EXPECT_EQ(Messages(), Strings{"'Upgrade' function  failed. The firmware file is incorrect."});
    EXPECT_TRUE(dlg->btnExit->isEnabled());
    EXPECT_FALSE(dlg->BitBtn_Stop->isEnabled());
  }
  // A good all-0xFF payload passes; L = 0 is the header alone.
  ui::MessageScript::Clear();
  Upgrade({Write("ff", Image(2, 0xFF))});
  EXPECT_EQ(contacted, 3);
  contacted = 0;
  Upgrade({Write("empty", Image(0))});
  EXPECT_EQ(dlg->Image()->image.size(), 32u);
  EXPECT_EQ(dlg->PB_Speed->maximum(), 3);  // the bar counts devices, whatever the image
}

TEST_F(UpgradeTest, CancelAndMissingFile) {
  Upgrade({QString()});
  EXPECT_EQ(Messages(), Strings{"'Upgrade' function was cancelled."});
  EXPECT_TRUE(dlg->btnExit->isEnabled());
  EXPECT_TRUE(dlg->BitBtn_Stop->isEnabled());  // as the list left it
  EXPECT_EQ(Results(*dlg), (Strings{"", "", ""}));

  // A missing file: Yes chooses again (here: cancel), No ends as incorrect.
  ui::MessageScript::Clear();
  ui::MessageScript::Answer(ui::MB_YES);
  Upgrade({dir.filePath("none.q6p"), QString()});
  EXPECT_EQ(Messages(), (Strings{"The file does not exist. Do you want to check again?",
                                 "'Upgrade' function was cancelled."}));
  ui::MessageScript::Clear();
  ui::MessageScript::Answer(ui::MB_NO);
  Upgrade({dir.filePath("none.q6p")});
  EXPECT_EQ(Messages(), (Strings{"The file does not exist. Do you want to check again?",
                                 "'Upgrade' function  failed. The firmware file is incorrect."}));
  EXPECT_EQ(contacted, 0);
}

TEST_F(BatchDialogTest, ParallelRunsShowEachRowAndStopLeavesTheRestNotStarted) {
  // Six devices, two of them at one address; four at once.
  for (int i = 1; i <= 6; ++i)
    found.push_back(Device(0, i == 6 ? "10.0.0.5" : "10.0.0." + std::to_string(i), "00-0A-00-00-01-0" + std::to_string(i),
                           "d" + std::to_string(i)));
  Start();
  for (const auto& n : found) window->mScoutix->SelectedList.push_back(n.szMac);
  WriteRegInteger(szRegKeySystem, "Batch Jobs", 4);
  auto d = std::make_unique<ui::TfmRestart>(window->mScoutix.get(), window.get());
  EXPECT_EQ(d->sbJobs->value(), 4);
  std::mutex mu;
  std::set<std::string> busy;
  bool overlapAtOneAddress = false;
  int most = 0, done = 0;
  QStringList statesSeen;
  d->deviceOperation = [&](BatchDevice& dev, TProgressBar*) -> int32_t {
    {
      std::lock_guard<std::mutex> g(mu);
      if (!busy.insert(dev.ip).second) overlapAtOneAddress = true;
      most = std::max(most, static_cast<int>(busy.size()));
    }
    // The module's restart countdown runs in the device's row.
    if (dev.module && dev.module->pRestartCountdown) dev.module->pRestartCountdown->Run();
    std::lock_guard<std::mutex> g(mu);
    busy.erase(dev.ip);
    ++done;
    return 0;
  };
  // Look at the rows while the countdowns run; Stop once some are done.
  bool stopped = false;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    for (int r = 0; r < d->lvVexil->rowCount(); ++r) statesSeen << d->lvVexil->item(r, 7)->text();
    std::lock_guard<std::mutex> g(mu);
    if (!stopped && done >= 1) {
      stopped = true;
      d->BitBtn_Stop->click();
    }
  });
  watch.start(100);
  d->show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return d->Finished(); }, 30000));
  watch.stop();
  EXPECT_FALSE(overlapAtOneAddress);
  EXPECT_GE(most, 3);
  EXPECT_TRUE(statesSeen.contains("waiting"));
  EXPECT_TRUE(statesSeen.contains("restarting 5"));
  // The stop message came while devices were still under way.
  EXPECT_EQ(Messages().front(), "User has stopped the 'Restart' procedure.\n\nPlease wait until the current process has finished.\n");
  const auto results = Results(*d);
  const auto notStarted = std::count(results.begin(), results.end(), "Not started");
  EXPECT_GE(notStarted, 1);
  EXPECT_EQ(static_cast<int>(results.size() - notStarted), done);
  EXPECT_EQ(d->PB_Speed->format(), "%v of %m devices");

  // A dialog torn down in the middle of its countdowns ends at once, and the
  // modules get their own countdown back.
  auto* first = dynamic_cast<TIOModRemoteE*>(window->mScoutix->IOObjList.front());
  ASSERT_NE(first, nullptr);
  RestartCountdown* own = first->pRestartCountdown;
  auto again = std::make_unique<ui::TfmRestart>(window->mScoutix.get(), window.get());
  again->deviceOperation = d->deviceOperation;
  again->show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return again->lvVexil->item(0, 7)->text().startsWith("restarting"); }, 5000));
  const auto t0 = std::chrono::steady_clock::now();
  again.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(first->pRestartCountdown, own);
}

TEST_F(BatchCommandsTest, DestructiveQuestionsNameTheDevicesAndDefaultToNo) {
  window->mScoutix->SelectedList = {"00-0A-00-00-00-02", "00-0A-00-00-00-03", "00-0A-00-00-00-04"};
  ui::MessageScript::Answer(ui::MB_NO);
  window->muRemoteEResetModuleClick();
  ui::MessageScript::Answer(ui::MB_NO);
  window->btnImportClick();
  const auto& shown = ui::MessageScript::Shown();
  ASSERT_EQ(shown.size(), 2u);  // answered No: no dialog, no device
  EXPECT_EQ(shown[0].text, "Do you really want to reset 3 devices to default?");
  EXPECT_EQ(shown[1].text,
            "WARNING: Current IO and system settings of 3 devices will be overwritten.\n\nClick yes to confirm.");
  for (const auto& m : shown) EXPECT_EQ(m.buttons, ui::MB_YESNO | ui::MB_DEFNO);
}

TEST_F(BatchCommandsTest, ShortcutsRunTheCommandsOfTheSelectionOnly) {
  window->show();
  QApplication::setActiveWindow(window.get());
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  QAction* restart = window->findChild<QAction*>("muRemoteERestartModule");
  EXPECT_EQ(restart->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_R));
  QSignalSpy triggered(restart, &QAction::triggered);
  // Nothing selected: the command is off, and so is its shortcut.
  window->mScoutix->SelectedList.clear();
  window->muModRemoteEPopup();
  QTest::keyClick(window.get(), Qt::Key_R, Qt::ControlModifier);
  EXPECT_EQ(triggered.count(), 0);
  // A selection: Ctrl+R opens the restart dialog (left with Exit once done).
  window->mScoutix->SelectedList = {"00-00-00-00-00-99"};
  window->muModRemoteEPopup();
  bool opened = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* d = qobject_cast<ui::TfmRestart*>(QApplication::activeModalWidget());
    if (!d || !d->Finished()) return;
    opened = true;
    d->btnExit->click();
  });
  poll.start(50);
  QTest::keyClick(window.get(), Qt::Key_R, Qt::ControlModifier);
  QTest::qWait(100);
  EXPECT_EQ(triggered.count(), 1);
  EXPECT_TRUE(opened);
}

}  // namespace
}  // namespace orv::maintest
