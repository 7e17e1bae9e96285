// The window's walk against the simulated LAN: the outer test brings up a lab
// of its own (namespaces named te1<pid>...) and runs this same program again
// inside the lab's workstation namespace on a virtual X server, where the
// inner test drives the main window, the search dialog and the host tables.
#include <signal.h>
#include <unistd.h>

#include <QAction>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QFile>
#include <QMenu>
#include <QPointer>
#include <QRegularExpression>
#include <QScreen>
#include <QToolButton>
#include <QProcess>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ui/main/application.h"
#include "ui/main/frm_main.h"
#include "ui/main/frm_q6000.h"
#include "ui/main/single_instance.h"
#include "ui/common/ui_support.h"
#include "ui/batch/frm_batch.h"
#include "ui/batch/frm_ip_change.h"
#include "ui/search/frm_search.h"
#include "host/settings.h"
#include "ui/console/console_client.h"
#include "ui/console/frm_nx9000.h"
#include "console/x11_windows.h"
#include "lab/lab.h"

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Runs a shell command, returns its exit status and puts stdout+stderr in *out.
int Shell(const std::string& cmd, std::string* out = nullptr) {
  std::string text;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return -1;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) text.append(buf.data(), n);
  const int status = pclose(p);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string SelfPath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

bool InnerRun() { return !Env("ORV_E2E_INNER").empty(); }

// ---- outer: the lab and the virtual display --------------------------------

// Brings up a lab with `fleet`, runs the inner tests named by `filter` inside
// it on a virtual X server (with a window manager when `wm`), and checks
// that all `tests` passed.
void RunInsideLab(const std::string& fleet, const std::string& filter, bool wm = false, int tests = 1) {
  std::string why;
  if (geteuid() != 0) why = "needs root (network namespaces)";
  else if (Shell("command -v xvfb-run >/dev/null && command -v xauth >/dev/null") != 0)
    why = "xvfb-run or xauth missing (scripts/install-deps.sh)";
  else if (Env("ORV_BIN").empty() || access((Env("ORV_BIN") + "/orvistar").c_str(), X_OK) != 0)
    why = "no orvistar program in $ORV_BIN";
  else if (wm && Shell("command -v openbox >/dev/null") != 0)
    why = "openbox missing (scripts/install-deps.sh)";
  if (!why.empty()) {
    if (!Env("CI").empty()) FAIL() << "lab test cannot run under CI: " << why;
    GTEST_SKIP() << "lab test skipped: " << why;
  }
  const std::string src = Env("ORV_SRC");
  orv::labtest::Lab lab;
  std::string out;
  ASSERT_TRUE(lab.Up(fleet, &out)) << out;
  const std::string work = lab.dir().string();
  std::vector<std::string> cmd{"env", "ORV_E2E_INNER=1", "QT_QPA_PLATFORM=xcb",
                               // The screenshots show the window as the README does, without a frame.
                               "ORV_SCREENSHOTS=" + (wm ? std::string() : src + "/docs/screenshots"),
                               "ORV_LAB_LOGS=" + lab.logDir(), "XDG_STATE_HOME=" + work, "ORV_WORK=" + work,
                               "LSAN_OPTIONS=suppressions=" + src + "/tests/lsan.supp", "xvfb-run", "-a", "-s",
                               "-screen 0 1280x800x24"};
  if (wm) cmd.insert(cmd.end(), {"sh", "-c", "openbox & sleep 1; ORV_E2E_WM=1 exec \"$0\" \"$@\""});
  cmd.insert(cmd.end(), {SelfPath(), "--gtest_filter=" + filter});
  const orv::labtest::Proc inner = lab.Exec(cmd);
  std::printf("%s%s\n", inner.out.c_str(), inner.err.c_str());
  EXPECT_EQ(inner.status, 0) << "inner run failed";
  EXPECT_NE(inner.out.find("[  PASSED  ] " + std::to_string(tests) + " test"), std::string::npos);
}

TEST(WindowInLab, WalkAgainstDefaultFleet) {
  if (InnerRun()) GTEST_SKIP() << "inner run";
  RunInsideLab(Env("ORV_SRC") + "/tools/lab/fleets/default.json", "WindowInLab.InnerWalk");
}

TEST(WindowInLab, BatchCommandsFromTheWindow) {
  if (InnerRun()) GTEST_SKIP() << "inner run";
  RunInsideLab(Env("ORV_SRC") + "/tools/lab/fleets/batch.json", "WindowInLab.InnerBatch");
}

TEST(WindowInLab, ParallelUpgradeFromTheWindow) {
  if (InnerRun()) GTEST_SKIP() << "inner run";
  RunInsideLab(Env("ORV_SRC") + "/tools/lab/fleets/eight.json", "WindowInLab.InnerParallelUpgrade");
}

// The walk and the console's keyboard again, with a window manager that
// frames, focuses and activates the windows as on a desktop.
TEST(WindowInLab, UnderAWindowManager) {
  if (InnerRun()) GTEST_SKIP() << "inner run";
  RunInsideLab(Env("ORV_SRC") + "/tools/lab/fleets/default.json", "WindowInLab.InnerWalk:WindowInLab.InnerConsole",
               true, 2);
}

TEST(WindowInLab, ConsoleOfTheSelectedDevice) {
  if (InnerRun()) GTEST_SKIP() << "inner run";
  if (!Env("CI").empty() || geteuid() == 0) {
    ASSERT_EQ(Shell("command -v xterm >/dev/null && command -v telnet >/dev/null && command -v xdotool >/dev/null"), 0)
        << "xterm, telnet or xdotool missing (scripts/install-deps.sh)";
  }
  RunInsideLab(Env("ORV_SRC") + "/tools/lab/fleets/default.json", "WindowInLab.InnerConsole");
}

// ---- inner: inside the workstation namespace -------------------------------

std::vector<std::string> ChildTexts(QTreeWidgetItem* item) {
  std::vector<std::string> out;
  for (int i = 0; item && i < item->childCount(); ++i) out.push_back(item->child(i)->text(0).toStdString());
  return out;
}

QTreeWidgetItem* Find(QTreeWidget* tree, const char* text) {
  auto items = tree->findItems(text, Qt::MatchExactly | Qt::MatchRecursive);
  return items.isEmpty() ? nullptr : items.front();
}

TEST(WindowInLab, InnerWalk) {
  ASSERT_TRUE(InnerRun()) << "runs inside the lab, started by WalkAgainstDefaultFleet";
  if (!Env("ORV_E2E_WM").empty()) {  // a window manager is really there
    ASSERT_EQ(Shell("xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'"), 0);
  }
  using namespace orv;
  using namespace orv::ui;
  const QString shots = QString::fromStdString(Env("ORV_SCREENSHOTS"));
  WriteRegString(szRegKeySystem, "NIC_IP", "10.77.0.1");
  MessageScript::Enable();

  // The running instance, as main() sets it up.
  TSingleInstance instance("Orvistar");
  ASSERT_TRUE(instance.BecomeFirst());
  auto* w = new TfmMain();
  QObject::connect(&instance, &TSingleInstance::RaiseRequested, w, &TfmMain::RaiseFromOtherInstance);
  int raises = 0;
  QObject::connect(&instance, &TSingleInstance::RaiseRequested, [&] { ++raises; });

  // Drive the search dialog when it comes up: start, photograph, let it end.
  QElapsedTimer sinceActivation;
  qint64 dialogAfterMs = -1;
  QPointer<TfmSearch> dialog;
  bool dialogShot = false;  // the dialog was still searching 700 ms after Start
  QTimer poll;
  poll.setInterval(10);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (!sinceActivation.isValid() && w->findChild<QTimer*>("Timer1")->isActive()) sinceActivation.start();
    auto* d = qobject_cast<TfmSearch*>(QApplication::activeModalWidget());
    if (!d || d == dialog) return;
    dialog = d;
    dialogAfterMs = sinceActivation.isValid() ? sinceActivation.elapsed() : -1;
    QTimer::singleShot(50, d, [d] { d->findChild<QPushButton*>("btnStartSearch")->click(); });
    QTimer::singleShot(700, d, [d, shots, &dialogShot] {
      dialogShot = true;
      if (!shots.isEmpty()) d->grab().save(shots + "/search_dialog.png");
    });
  });
  poll.start();
  w->show();  // never activated: the first search starts all the same
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->bReady && w->mScoutix; }, 60000));
  poll.stop();
  EXPECT_TRUE(dialogShot);
  EXPECT_GE(dialogAfterMs, 400);
  EXPECT_LE(dialogAfterMs, 1500);

  // The default fleet: ten devices listed, grouped by address.
  QTableWidget* list = w->DeviceList()->List();
  EXPECT_EQ(list->rowCount(), 10);
  QTreeWidget* tree = w->Tree();
  EXPECT_EQ(tree->topLevelItem(0)->text(0), "Host:10.77.0.1");
  QTreeWidgetItem* product = Find(tree, "Orvistar");
  ASSERT_NE(product, nullptr);
  EXPECT_EQ(ChildTexts(product),
            (std::vector<std::string>{"10.77.0.11", "10.77.0.12", "10.77.0.13", "10.77.0.21",
                                      "10.77.0.22", "10.77.0.23", "192.168.127.254",
                                      "192.168.50.10"}));
  EXPECT_EQ(ChildTexts(Find(tree, "192.168.127.254")),
            (std::vector<std::string>{"K7710-GPRS-C-T", "K7710-HSDPA-C", "Tramix 4410-9-RJ45-C"}));
  EXPECT_TRUE(w->DeviceList()->isVisible());
  QTest::qWait(300);
  if (!shots.isEmpty()) w->grab().save(shots + "/main_window.png");

  // Selecting the device on the foreign subnet gives it a host route and a
  // static ARP entry in this namespace.
  QTreeWidgetItem* remote = Find(tree, "Tramix 4410-5-M12-IEC");
  ASSERT_NE(remote, nullptr);
  tree->setCurrentItem(remote);
  std::string out;
  EXPECT_TRUE(QTest::qWaitFor([&] { return Shell("ip -4 route show 192.168.50.10/32", &out) == 0 && !out.empty(); }, 5000));
  EXPECT_NE(out.find("metric 20"), std::string::npos) << out;
  Shell("ip neigh show 192.168.50.10", &out);
  EXPECT_NE(out.find("00:0a:1b:2c:3d:08"), std::string::npos) << out;
  EXPECT_NE(out.find("PERMANENT"), std::string::npos) << out;

  // "By RTU" regroups under the model names.
  w->muByModuleClick();
  product = Find(tree, "Orvistar");
  ASSERT_NE(product, nullptr);
  EXPECT_EQ(product->childCount(), 10);
  EXPECT_EQ(ChildTexts(Find(tree, "Tramix 4410-5-M12-IEC")), std::vector<std::string>{"192.168.50.10"});

  // Alt+F from the keyboard, through the X server, opens File.
  w->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(w));
  QMenu* fileMenu = w->findChild<QToolButton*>("tbFile")->menu();
  bool fileOpened = false;
  QTimer menuWatch;  // the menu runs a loop of its own: a timer sees it and closes it
  QObject::connect(&menuWatch, &QTimer::timeout, [&] {
    if (fileMenu->isVisible()) {
      fileOpened = true;
      fileMenu->close();
    }
  });
  menuWatch.start(50);
  EXPECT_EQ(Shell("xdotool key alt+f"), 0);
  EXPECT_TRUE(QTest::qWaitFor([&] { return fileOpened; }, 3000));
  menuWatch.stop();

  // A second start hands over to this one and ends.
  ASSERT_TRUE(instance.Listen());
  QProcess second;
  second.start(QString::fromStdString(Env("ORV_BIN") + "/orvistar"), {});
  ASSERT_TRUE(second.waitForFinished(15000));
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_TRUE(QTest::qWaitFor([&] { return raises == 1; }, 3000));

  // Confirmed exit: the window is gone at once, and once the program ends
  // every route and ARP entry it added is gone too.
  MessageScript::Answer(MB_YES);
  QElapsedTimer closing;
  closing.start();
  EXPECT_TRUE(w->close());
  EXPECT_FALSE(w->isVisible());
  std::printf("window closed in %lld ms\n", static_cast<long long>(closing.elapsed()));
  EXPECT_LT(closing.elapsed(), 1000);
  delete w;
  Shell("ip -4 route show 192.168.50.10/32", &out);
  EXPECT_EQ(out, "") << out;
  Shell("ip -4 route show proto 181", &out);
  EXPECT_EQ(out, "") << out;
  Shell("ip neigh show 192.168.50.10 nud permanent", &out);
  EXPECT_EQ(out, "") << out;
}

// ---- inner: the batch commands from the window ----------------------------------

std::string DeviceLog(const std::string& mac) {
  std::string out;
  Shell("cat " + Env("ORV_LAB_LOGS") + "/" + mac + ".log", &out);
  return out;
}
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Starts every search dialog that comes up and leaves it to end by itself.
class SearchStarter {
 public:
  SearchStarter() {
    poll_.setInterval(20);
    QObject::connect(&poll_, &QTimer::timeout, [this] {
      auto* d = qobject_cast<orv::ui::TfmSearch*>(QApplication::activeModalWidget());
      if (!d || d == search_) return;
      search_ = d;
      QTimer::singleShot(50, d, [d] { d->findChild<QPushButton*>("btnStartSearch")->click(); });
    });
    poll_.start();
  }
  void Stop() { poll_.stop(); }

 private:
  QTimer poll_;
  QPointer<orv::ui::TfmSearch> search_;
};

// Shows the main window and waits until its first search has filled it.
bool ShowAndSearch(orv::ui::TfmMain* w) {
  w->show();  // never activated: the first search starts all the same
  return QTest::qWaitFor([&] { return w->bReady && w->mScoutix; }, 60000);
}

// "MAC result" per row of a batch dialog; the seconds of "back after N s" vary
// from run to run and read as "back".
std::vector<std::string> RowResults(orv::ui::TBatchListDialog* d) {
  std::vector<std::string> out;
  for (int r = 0; r < d->lvVexil->rowCount(); ++r) {
    QString text = d->lvVexil->item(r, 7)->text();
    text.replace(QRegularExpression("back after [0-9]+ s"), "back");
    out.push_back(d->lvVexil->item(r, 4)->text().toStdString() + " " + text.toStdString());
  }
  return out;
}

// The window of the batch walks, after its first search: the lab's
// interface, short searches, scripted messages and choosers (a
// SearchStarter must be running to start the search).
orv::ui::TfmMain* BatchWindow() {
  using namespace orv;
  WriteRegString(szRegKeySystem, "NIC_IP", "10.77.0.1");
  WriteRegInteger(szRegKeySystem, "Search_Timeout", 2);
  ui::MessageScript::Enable();
  ui::FileScript::Enable();
  auto* w = new ui::TfmMain();
  EXPECT_TRUE(ShowAndSearch(w));
  return w;
}

TEST(WindowInLab, InnerBatch) {
  ASSERT_TRUE(InnerRun()) << "runs inside the lab, started by BatchCommandsFromTheWindow";
  using namespace orv;
  using namespace orv::ui;
  const QString shots = QString::fromStdString(Env("ORV_SCREENSHOTS"));
  SearchStarter poll;
  auto* w = BatchWindow();
  ASSERT_TRUE(w->bReady);
  QTableWidget* list = w->DeviceList()->List();
  ASSERT_EQ(list->rowCount(), 7);
  auto rowOf = [&](const char* mac) {
    for (int r = 0; r < list->rowCount(); ++r)
      if (list->item(r, 4)->text() == mac) return r;
    return -1;
  };
  // Clicks go through the window system's path, as a real mouse's do (a
  // right button press there also makes the context menu event).
  auto click = [&](const char* mac, Qt::MouseButton b, Qt::KeyboardModifiers m) {
    const int r = rowOf(mac);
    EXPECT_GE(r, 0) << mac;
    const QPoint at = list->viewport()->mapTo(w, list->visualRect(list->model()->index(r, 1)).center());
    QTest::mouseClick(w->windowHandle(), b, m, at);
  };
  auto action = [&](const char* name) { return w->findChild<QAction*>(name); };

  // Runs `trigger`, which opens a batch dialog modally; each "Device
  // Password" question goes to `answer` (none: Esc, i.e. Skip) and its device
  // name is added to `asked`; when the dialog has finished, `inspect` sees it,
  // it is photographed (if asked) and Exit is pressed. Returns the results.
  std::vector<std::string> asked;
  auto runDialog = [&](const std::function<void()>& trigger, const QString& shot,
                       const std::function<void(TfmDevicePassword*)>& answer = nullptr,
                       const std::function<void(TBatchListDialog*)>& inspect = nullptr) {
    std::vector<std::string> results;
    QTimer watch;
    watch.setInterval(50);
    QObject::connect(&watch, &QTimer::timeout, [&] {
      if (auto* ask = qobject_cast<TfmDevicePassword*>(QApplication::activeModalWidget())) {
        if (!ask->isVisible()) return;
        asked.push_back(ask->lbDevice->text().section('\n', 0, 0).toStdString());
        if (answer) answer(ask);
        else QTest::keyClick(ask, Qt::Key_Escape);
        return;
      }
      auto* d = qobject_cast<TBatchListDialog*>(QApplication::activeModalWidget());
      if (!d || !d->Finished()) return;
      // inspect may start another run in the dialog (Retry Failed): wait for it.
      if (inspect) inspect(d);
      if (!d->Finished()) return;
      watch.stop();
      results = RowResults(d);
      if (!shot.isEmpty() && !shots.isEmpty()) d->grab().save(shots + "/" + shot);
      QTest::mouseClick(d->btnExit, Qt::LeftButton);
    });
    // Rows follow the inventory, i.e. the order the answers came in.
    watch.start();
    trigger();
    std::sort(results.begin(), results.end());
    return results;
  };
  auto typePassword = [&](const QString& password, bool forOthers) {
    return [&, password, forOthers](TfmDevicePassword* ask) {
      QTest::keyClicks(ask->edPassword, password);
      if (forOthers) QTest::mouseClick(ask->cbForOthers, Qt::LeftButton);
      if (!shots.isEmpty()) ask->grab().save(shots + "/device_password.png");
      QTest::mouseClick(ask->btnOK, Qt::LeftButton);
    };
  };

  // Three of one model with Ctrl-click, one of them with its own password.
  click("00-0A-1B-2C-4D-01", Qt::LeftButton, {});
  click("00-0A-1B-2C-4D-02", Qt::LeftButton, Qt::ControlModifier);
  click("00-0A-1B-2C-4D-03", Qt::LeftButton, Qt::ControlModifier);
  EXPECT_EQ(w->mScoutix->SelectedList.size(), 3u);
  EXPECT_TRUE(w->findChild<QToolButton*>("btnUpgrade")->isEnabled());
  // Right-click in the selection opens the device menu for all three.
  click("00-0A-1B-2C-4D-02", Qt::RightButton, {});
  QMenu* menu = w->DeviceMenu();
  ASSERT_TRUE(QTest::qWaitFor([&] { return menu->isVisible(); }, 2000));
  EXPECT_EQ(w->mScoutix->SelectedList.size(), 3u);
  EXPECT_TRUE(action("FirmwareUpgrade1")->isEnabled());
  QTest::qWait(200);
  if (!shots.isEmpty()) {
    // The whole screen: the menu is a window of its own.
    QPixmap screen = QGuiApplication::primaryScreen()->grabWindow(0);
    const QRect area = w->frameGeometry().united(menu->geometry()).intersected(screen.rect());
    screen.copy(area).save(shots + "/device_menu.png");
  }
  auto restart = runDialog(
      [&] {
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action("muRemoteERestartModule")).center());
      },
      "");
  // The locked device alone asks for its password; Skip leaves it failed.
  EXPECT_EQ(restart, (std::vector<std::string>{"00-0A-1B-2C-4D-01 Success (back)", "00-0A-1B-2C-4D-02 Success (back)",
                                               "00-0A-1B-2C-4D-03 Fail (password refused)"}));
  EXPECT_EQ(asked, std::vector<std::string>{"Well-3-Locked"});
  EXPECT_EQ(MessageScript::Shown().back().text, "'Restart' function has finished: 2 succeeded, 1 failed.");
  EXPECT_EQ(Count(DeviceLog("00-0A-1B-2C-4D-01"), "note restart, offline"), 1);
  EXPECT_EQ(Count(DeviceLog("00-0A-1B-2C-4D-02"), "note restart, offline"), 1);
  EXPECT_EQ(Count(DeviceLog("00-0A-1B-2C-4D-03"), "note restart, offline"), 0);  // refused the default password

  // Mixed models: no firmware upgrade.
  click("00-0A-1B-2C-4D-04", Qt::LeftButton, Qt::ControlModifier);
  EXPECT_FALSE(w->findChild<QToolButton*>("btnUpgrade")->isEnabled());
  menu->popup(QPoint(100, 100));
  EXPECT_FALSE(action("FirmwareUpgrade1")->isEnabled());
  EXPECT_TRUE(action("muRemoteERestartModule")->isEnabled());
  // Passwords before a long run: the one typed for the first locked device
  // serves the second one (Tank-Farm has the same) without asking.
  asked.clear();
  auto checked = runDialog(
      [&] { QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action("CheckPassword1")).center()); },
      "", typePassword("Secret12", true));
  EXPECT_EQ(checked, (std::vector<std::string>{"00-0A-1B-2C-4D-01 Success", "00-0A-1B-2C-4D-02 Success",
                                               "00-0A-1B-2C-4D-03 Success", "00-0A-1B-2C-4D-04 Success"}));
  // Whichever of the two comes first in the inventory is asked, the other not.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked[0] == "Well-3-Locked" || asked[0] == "Tank-Farm") << asked[0];
  // A later command does not ask again; the list's Status tip says why.
  asked.clear();
  click("00-0A-1B-2C-4D-03", Qt::LeftButton, {});
  QString statusTip;
  auto again = runDialog([&] { w->muRemoteERestartModuleClick(); }, "", nullptr,
                         [&](TBatchListDialog* d) { statusTip = d->lvVexil->item(0, 6)->toolTip(); });
  EXPECT_EQ(again, std::vector<std::string>{"00-0A-1B-2C-4D-03 Success (back)"});
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(statusTip, "A password is known for this device (this session).");

  // Two of one model: upgrade to an image that carries revision 3.1.4.
  click("00-0A-1B-2C-4D-01", Qt::LeftButton, {});
  click("00-0A-1B-2C-4D-02", Qt::LeftButton, Qt::ControlModifier);
  std::vector<unsigned char> image(32 + 5000, 0x11);
  std::memcpy(image.data(), "DAC!", 4);
  image[4] = 0x14;  // minor 1, patch 4
  image[5] = 3;     // major
  std::memset(image.data() + 6, 0, 26);
  image[12] = 15;
  image[16] = 5000 & 0xFF;
  image[17] = 5000 >> 8;
  const uint16_t sum = static_cast<uint16_t>(5000 * 0x11);
  image[20] = static_cast<unsigned char>(sum);
  image[21] = static_cast<unsigned char>(sum >> 8);
  const QString fw = QString::fromStdString(Env("ORV_WORK")) + "/new.q6p";
  QFile f(fw);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(reinterpret_cast<const char*>(image.data()), static_cast<qint64>(image.size()));
  f.close();
  FileScript::Answer(fw);
  FileScript::Answer("3.1.4");  // Expected firmware version
  // One device boots its old firmware again: its row fails, and Retry Failed
  // sends the image to that device alone.
  std::vector<std::string> firstRun;
  bool retried = false;
  auto upgrade = runDialog([&] { QTest::mouseClick(w->findChild<QToolButton*>("btnUpgrade"), Qt::LeftButton); },
                           "", nullptr, [&](TBatchListDialog* d) {
                             if (retried) return;
                             retried = true;
                             firstRun = RowResults(d);
                             EXPECT_TRUE(d->btnRetryFailed->isEnabled());
                             if (!shots.isEmpty()) d->grab().save(shots + "/upgrade_dialog.png");
                             QTest::mouseClick(d->btnRetryFailed, Qt::LeftButton);
                           });
  std::sort(firstRun.begin(), firstRun.end());
  EXPECT_EQ(firstRun, (std::vector<std::string>{"00-0A-1B-2C-4D-01 Success (verified 3.1.4)",
                                                "00-0A-1B-2C-4D-02 Fail (back with 1.2.1, expected 3.1.4)"}));
  EXPECT_EQ(upgrade, firstRun);  // the retry failed the same way, the verified row stayed
  EXPECT_EQ(MessageScript::Shown().back().text, "'Upgrade' function has finished: 1 succeeded, 1 failed.");
  EXPECT_EQ(Count(DeviceLog("00-0A-1B-2C-4D-01"), "firmware installed"), 1);
  EXPECT_EQ(Count(DeviceLog("00-0A-1B-2C-4D-02"), "firmware installed"), 2);
  // The list shows what the verifying search saw, before any new search.
  EXPECT_EQ(list->item(rowOf("00-0A-1B-2C-4D-01"), 7)->text(), "3.1.4");
  EXPECT_EQ(list->item(rowOf("00-0A-1B-2C-4D-02"), 7)->text(), "1.2.1");

  // After a new search (F5 in the list) the list shows the same.
  QTest::qWait(800);  // the devices come back from their restart
  list->setFocus();
  QTest::keyClick(list, Qt::Key_F5);
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->bReady; }, 60000));
  ASSERT_EQ(list->rowCount(), 7);
  EXPECT_EQ(list->item(rowOf("00-0A-1B-2C-4D-01"), 7)->text(), "3.1.4");
  EXPECT_EQ(list->item(rowOf("00-0A-1B-2C-4D-02"), 7)->text(), "1.2.1");
  EXPECT_EQ(list->item(rowOf("00-0A-1B-2C-4D-03"), 7)->text(), "1.2.1");
  // Export two devices into a folder, then import one of the files into one
  // device, declining the network settings.
  const QString work = QString::fromStdString(Env("ORV_WORK"));
  QDir().mkpath(work + "/export");
  click("00-0A-1B-2C-4D-01", Qt::LeftButton, {});
  click("00-0A-1B-2C-4D-02", Qt::LeftButton, Qt::ControlModifier);
  FileScript::Answer(work + "/export");
  auto exported = runDialog([&] { QTest::mouseClick(w->findChild<QToolButton*>("btnExport"), Qt::LeftButton); }, "");
  EXPECT_EQ(exported, (std::vector<std::string>{"00-0A-1B-2C-4D-01 Success", "00-0A-1B-2C-4D-02 Success"}));
  const QString file2 = work + "/export/qx7710_00-0A-1B-2C-4D-02.txt";
  ASSERT_TRUE(QFile::exists(work + "/export/qx7710_00-0A-1B-2C-4D-01.txt"));
  ASSERT_TRUE(QFile::exists(file2));
  click("00-0A-1B-2C-4D-01", Qt::LeftButton, {});
  MessageScript::Answer(MB_YES);  // settings will be overwritten
  MessageScript::Answer(MB_NO);   // update network settings, too?
  FileScript::Answer(file2);
  auto imported = runDialog([&] { QTest::mouseClick(w->findChild<QToolButton*>("btnImport"), Qt::LeftButton); }, "");
  EXPECT_EQ(imported, std::vector<std::string>{"00-0A-1B-2C-4D-01 Success (back)"});
  {
    // The blocks the device received (function 116 into the import register).
    std::string text;
    std::istringstream lines(DeviceLog("00-0A-1B-2C-4D-01"));
    for (std::string line; std::getline(lines, line);) {
      const auto at = line.find(" tcp ");
      if (at == std::string::npos) continue;
      const std::string hex = line.substr(at + 5);
      if (hex.size() > 26 && hex.substr(14, 6) == "74800c")
        text += QByteArray::fromHex(QByteArray::fromStdString(hex.substr(26))).toStdString();
    }
    EXPECT_NE(text.find("NET_CONFIG_OVERWRITE=0\r\nIP_MODE=0\r\nIP_ADDRESS=10.77.0.42"), std::string::npos) << text;
    const std::string log1 = DeviceLog("00-0A-1B-2C-4D-01");
    EXPECT_NE(log1.find("configuration imported"), std::string::npos);
    EXPECT_EQ(log1.find("network settings pending"), std::string::npos);
  }

  // The three brand-new devices at the factory address get the addresses of
  // the site's plan, by MAC; a plan line for a device not on the LAN is named.
  QTest::qWait(800);
  const QString sitePlan = QString::fromStdString(Env("ORV_WORK")) + "/site.csv";
  {
    QFile f(sitePlan);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("MAC;IP;Name\r\n00-0A-1B-2C-4D-05;10.77.0.61;Well-A\r\n00-0A-1B-2C-4D-06;10.77.0.62;Well-B\r\n"
            "00-0A-1B-2C-4D-07;10.77.0.63;Well-C\r\n00-0A-1B-2C-4D-99;10.77.0.69;Gone\r\n");
  }
  click("00-0A-1B-2C-4D-05", Qt::LeftButton, {});
  click("00-0A-1B-2C-4D-06", Qt::LeftButton, Qt::ControlModifier);
  click("00-0A-1B-2C-4D-07", Qt::LeftButton, Qt::ControlModifier);
  EXPECT_EQ(w->mScoutix->SelectedList.size(), 3u);
  bool filled = false;
  QTimer grid;
  grid.setInterval(50);
  QObject::connect(&grid, &QTimer::timeout, [&] {
    auto* d = qobject_cast<TfmIPChange*>(QApplication::activeModalWidget());
    if (!d) return;
    if (!filled) {
      filled = true;
      FileScript::Answer(sitePlan);
      QTest::mouseClick(d->btnLoadPlan, Qt::LeftButton);
      QTest::qWait(100);
      if (!shots.isEmpty()) d->grab().save(shots + "/ip_grid.png");
      EXPECT_EQ(MessageScript::Shown().back().text,
                "1 device of the plan was not selected or not found: 00-0A-1B-2C-4D-99");
      for (int r = 0; r < 3; ++r) {
        EXPECT_TRUE(d->xgIP->item(r, 0)->text().startsWith("*")) << r;
        EXPECT_TRUE(d->xgIP->item(r, 8)->text().startsWith("Well-")) << r;
      }
      EXPECT_EQ(d->xgIP->horizontalHeaderItem(8)->text(), "Name");
      QTest::mouseClick(d->BitBtn_Sumit, Qt::LeftButton);  // confirmation: Yes
    } else if (d->Finished()) {
      grid.stop();
      std::vector<std::string> rows = RowResults(d);
      std::sort(rows.begin(), rows.end());
      EXPECT_EQ(rows, (std::vector<std::string>{"00-0A-1B-2C-4D-05 Success (verified at 10.77.0.61)",
                                                "00-0A-1B-2C-4D-06 Success (verified at 10.77.0.62)",
                                                "00-0A-1B-2C-4D-07 Success (verified at 10.77.0.63)"}));
      QTest::mouseClick(d->btnExit, Qt::LeftButton);  // a new search: Yes
    }
  });
  grid.start();
  QTest::mouseClick(w->findChild<QToolButton*>("btnChangeIP"), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->bReady; }, 60000));
  ASSERT_EQ(list->rowCount(), 7);
  EXPECT_EQ(list->item(rowOf("00-0A-1B-2C-4D-05"), 3)->text(), "10.77.0.61");
  EXPECT_EQ(list->item(rowOf("00-0A-1B-2C-4D-06"), 3)->text(), "10.77.0.62");
  EXPECT_EQ(list->item(rowOf("00-0A-1B-2C-4D-07"), 3)->text(), "10.77.0.63");

  // The device list as a sheet that loads back as a plan.
  const QString sheet = QString::fromStdString(Env("ORV_WORK")) + "/devices.csv";
  FileScript::Answer(sheet);
  w->findChild<QAction*>("ExportDeviceList1")->trigger();
  QFile listed(sheet);
  ASSERT_TRUE(listed.open(QIODevice::ReadOnly));
  const QByteArray text = listed.readAll();
  EXPECT_TRUE(text.startsWith("name,model,mac,ip,netmask,gateway,firmware\r\n")) << text.toStdString();
  EXPECT_TRUE(text.contains(",00-0A-1B-2C-4D-07,10.77.0.63,")) << text.toStdString();

  // Each device operation left one line in the operations log.
  std::string log;
  Shell("cat " + Env("ORV_WORK") + "/orvistar/operations.jsonl", &log);
  EXPECT_EQ(Count(log, "\"operation\":\"restart\""), 4);
  EXPECT_EQ(Count(log, "\"operation\":\"unlock\""), 4);
  EXPECT_EQ(Count(log, "\"operation\":\"upgrade\""), 3);

  poll.Stop();
  MessageScript::Answer(MB_YES);
  EXPECT_TRUE(w->close());
  delete w;
}


// ---- inner: eight devices upgraded at once -----------------------------------

// Milliseconds since midnight of a device log line's UTC time stamp
// ("2026-12-13T15:40:01.234Z ..."), or -1.
long long LogTime(const std::string& line) {
  int h = 0, m = 0, s = 0, ms = 0;
  if (line.size() < 24 || std::sscanf(line.c_str() + 11, "%2d:%2d:%2d.%3d", &h, &m, &s, &ms) != 4) return -1;
  return ((h * 60LL + m) * 60 + s) * 1000 + ms;
}
// The time of the first line of `log` that contains `what`, or -1.
long long FirstTime(const std::string& log, const std::string& what) {
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find(what) != std::string::npos) return LogTime(line);
  return -1;
}

TEST(WindowInLab, InnerParallelUpgrade) {
  ASSERT_TRUE(InnerRun()) << "runs inside the lab, started by ParallelUpgradeFromTheWindow";
  using namespace orv;
  using namespace orv::ui;
  const QString shots = QString::fromStdString(Env("ORV_SCREENSHOTS"));
  WriteRegInteger(szRegKeySystem, "Batch Jobs", 8);
  SearchStarter poll;
  auto* w = BatchWindow();
  ASSERT_TRUE(w->bReady);
  poll.Stop();
  QTableWidget* list = w->DeviceList()->List();
  ASSERT_EQ(list->rowCount(), 8);
  list->setFocus();
  QTest::keyClick(list, Qt::Key_A, Qt::ControlModifier);
  ASSERT_TRUE(w->findChild<QToolButton*>("btnUpgrade")->isEnabled());

  // A 400 KiB image: about 1800 blocks per device, a few seconds each.
  const uint32_t length = 400 * 1024;
  std::vector<unsigned char> image(32 + length, 0x22);
  std::memcpy(image.data(), "DAC!", 4);
  image[4] = 0x15;
  image[5] = 3;
  std::memset(image.data() + 6, 0, 26);
  image[12] = 15;
  std::memcpy(image.data() + 16, &length, 4);
  const uint16_t sum = static_cast<uint16_t>(length * 0x22u);
  image[20] = static_cast<unsigned char>(sum);
  image[21] = static_cast<unsigned char>(sum >> 8);
  const QString fw = QString::fromStdString(Env("ORV_WORK")) + "/eight.q6p";
  QFile f(fw);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(reinterpret_cast<const char*>(image.data()), static_cast<qint64>(image.size()));
  f.close();
  FileScript::Answer(fw);

  int atOnce = 0;
  int mostUnderWay = 0;  // rows showing "sending" at the same moment
  std::vector<std::string> results;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    auto* d = qobject_cast<TBatchListDialog*>(QApplication::activeModalWidget());
    if (!d) return;
    atOnce = d->findChild<QSpinBox*>("sbJobs")->value();
    int sending = 0;
    for (int r = 0; r < d->lvVexil->rowCount(); ++r)
      if (d->lvVexil->item(r, 7)->text().startsWith("sending")) ++sending;
    if (sending > mostUnderWay && !shots.isEmpty() && sending == 8) d->grab().save(shots + "/parallel_upgrade.png");
    mostUnderWay = std::max(mostUnderWay, sending);
    if (!d->Finished()) return;
    watch.stop();
    results = RowResults(d);
    QTest::mouseClick(d->btnExit, Qt::LeftButton);
  });
  watch.start(50);
  w->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(w));
  QTest::keyClick(list, Qt::Key_U, Qt::ControlModifier);  // Upgrade Firmware
  EXPECT_EQ(atOnce, 8);
  EXPECT_EQ(mostUnderWay, 8);
  ASSERT_EQ(results.size(), 8u);
  for (const std::string& r : results) EXPECT_NE(r.find("Success"), std::string::npos) << r;

  // The devices' own logs: every transfer had begun before the first ended.
  long long lastOpened = -1, firstInstalled = -1;
  for (int i = 1; i <= 8; ++i) {
    char mac[32];
    std::snprintf(mac, sizeof mac, "00-0A-1B-2C-6D-%02X", i);
    const std::string log = DeviceLog(mac);
    const long long opened = FirstTime(log, "firmware transfer opened");
    const long long installed = FirstTime(log, "firmware installed");
    std::printf("%s transfer %lld..%lld\n", mac, opened, installed);
    ASSERT_GE(opened, 0) << mac;
    ASSERT_GT(installed, opened) << mac;
    lastOpened = std::max(lastOpened, opened);
    firstInstalled = firstInstalled < 0 ? installed : std::min(firstInstalled, installed);
  }
  std::printf("last transfer opened %lld ms before the first ended\n", firstInstalled - lastOpened);
  EXPECT_LT(lastOpened, firstInstalled);

  MessageScript::Answer(MB_YES);
  EXPECT_TRUE(w->close());
  delete w;
}

// ---- inner: the console of the selected device -----------------------------

bool XAncestor(orv::console::XConnection& x, orv::console::XWindow w, orv::console::XWindow ancestor) {
  for (int i = 0; w && i < 16; ++i, w = x.Parent(w))
    if (w == ancestor) return true;
  return false;
}

TEST(WindowInLab, InnerConsole) {
  ASSERT_TRUE(InnerRun()) << "runs inside the lab, started by ConsoleOfTheSelectedDevice";
  using namespace orv;
  using namespace orv::ui;
  const QString shots = QString::fromStdString(Env("ORV_SCREENSHOTS"));
  WriteRegString(szRegKeySystem, "NIC_IP", "10.77.0.1");
  WriteRegInteger(szRegKeySystem, "Search_Timeout", 2);
  MessageScript::Enable();
  InstallXConsole();
  auto* w = new TfmMain();
  w->MakeConsoleProcess = MakeXConsoleProcess;  // as the program's main does
  SearchStarter poll;
  w->resize(1100, 700);
  ASSERT_TRUE(ShowAndSearch(w));
  poll.Stop();
  ASSERT_TRUE(ConsoleDisplayAvailable());

  QTreeWidget* tree = w->Tree();
  auto frameShown = [&]() -> TfmNx9000* {
    for (auto* f : w->findChildren<TfmNx9000*>())
      if (f->isVisible()) return f;
    return nullptr;
  };
  auto select = [&](const char* node, const char* under) {
    QTreeWidgetItem* parent = Find(tree, under);
    QTreeWidgetItem* item = nullptr;
    for (int i = 0; parent && i < parent->childCount(); ++i)
      if (parent->child(i)->text(0) == node) item = parent->child(i);
    EXPECT_NE(item, nullptr) << node;
    if (item) tree->setCurrentItem(item);
  };
  auto telnetUp = [&](TfmNx9000* f) { return f && f->StatusText() == "Telnet" && f->Console() && f->Console()->Window(); };

  // Selecting a device embeds a terminal as a child of the frame's box.
  QElapsedTimer clock;
  clock.start();
  select("K7710-GPRS-C", "10.77.0.11");
  TfmNx9000* frame = frameShown();
  ASSERT_NE(frame, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return telnetUp(frame); }, 8000)) << frame->StatusText().toStdString();
  std::printf("console embedded %lld ms after the selection\n", static_cast<long long>(clock.elapsed()));
  console::XConnection x;
  const auto client = static_cast<console::XWindow>(frame->Console()->Window());
  EXPECT_TRUE(XAncestor(x, client, static_cast<console::XWindow>(frame->ConsoleBox()->winId())));
  EXPECT_EQ(x.ClassName(client), "XTerm");
  EXPECT_EQ(x.Title(client), "Telnet 10.77.0.11");
  EXPECT_TRUE(QTest::qWaitFor([&] { return Count(DeviceLog("00-0A-1B-2C-3D-01"), "telnet connection") == 1; }, 5000));

  // The terminal fills the box and follows it when the window is resized.
  auto fills = [&] {
    auto g = x.Geometry(client);
    QWidget* box = frame->ConsoleBox();
    return g && g->width == box->width() && g->height == box->height();
  };
  EXPECT_TRUE(QTest::qWaitFor(fills, 2000));
  w->resize(1000, 640);
  EXPECT_TRUE(QTest::qWaitFor(fills, 2000));
  w->resize(1100, 700);
  EXPECT_TRUE(QTest::qWaitFor(fills, 2000));

  // Log in through the embedded terminal and photograph it.
  const std::string win = std::to_string(client);
  auto type = [&](const std::string& text) {
    EXPECT_EQ(Shell("xdotool mousemove --window " + win + " 200 150 && xdotool type --delay 15 '" + text +
                    "' && xdotool key Return"),
              0);
    QTest::qWait(400);
  };
  // A click on the device in the tree gives its terminal the keyboard: what
  // is typed with the pointer still over the tree reaches the device.
  const QPoint node = tree->viewport()->mapTo(w, tree->visualItemRect(tree->currentItem()).center());
  EXPECT_EQ(Shell("xdotool mousemove --window " + std::to_string(w->winId()) + " " + std::to_string(node.x()) + " " +
                  std::to_string(node.y()) + " click 1"),
            0);
  QTest::qWait(300);
  EXPECT_EQ(Shell("xdotool type --delay 15 TIRVacua && xdotool key Return && xdotool type --delay 15 help && "
                  "xdotool key Return"),
            0);
  EXPECT_TRUE(QTest::qWaitFor([&] { return Count(DeviceLog("00-0A-1B-2C-3D-01"), "telnet login") == 1; }, 3000));
  EXPECT_TRUE(
      QTest::qWaitFor([&] { return Count(DeviceLog("00-0A-1B-2C-3D-01"), "telnet command help") == 1; }, 3000));
  EXPECT_EQ(tree->currentItem()->text(0), "K7710-GPRS-C");  // no type-ahead moved it
  type("show");
  if (!shots.isEmpty()) w->screen()->grabWindow(w->winId()).save(shots + "/console.png");

  // exit ends the client; half a second later a new one is embedded.
  const long firstPid = frame->Console()->Pid();
  type("exit");
  EXPECT_TRUE(QTest::qWaitFor([&] { return frame->StatusText() == "Terminated"; }, 3000));
  clock.restart();
  ASSERT_TRUE(QTest::qWaitFor([&] { return telnetUp(frame) && frame->Console()->Pid() != firstPid; }, 5000));
  EXPECT_LE(clock.elapsed(), 2500);
  EXPECT_TRUE(QTest::qWaitFor([&] { return Count(DeviceLog("00-0A-1B-2C-3D-01"), "telnet connection") == 2; }, 5000));

  // Another device: the first client ends; of the two devices at the factory
  // address, the console reaches the one selected.
  const long secondPid = frame->Console()->Pid();
  select("K7710-HSDPA-C", "192.168.127.254");
  TfmNx9000* factory = frameShown();
  ASSERT_NE(factory, frame);
  EXPECT_EQ(kill(static_cast<pid_t>(secondPid), 0), -1);  // reaped: no such process
  ASSERT_TRUE(QTest::qWaitFor([&] { return telnetUp(factory); }, 8000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return Count(DeviceLog("00-0A-1B-2C-3D-05"), "telnet connection") == 1; }, 5000));
  EXPECT_EQ(Count(DeviceLog("00-0A-1B-2C-3D-07"), "telnet connection"), 0);
  select("K7710-GPRS-C-T", "192.168.127.254");
  ASSERT_TRUE(QTest::qWaitFor([&] { return telnetUp(frameShown()); }, 8000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return Count(DeviceLog("00-0A-1B-2C-3D-07"), "telnet connection") == 1; }, 5000));
  EXPECT_EQ(Count(DeviceLog("00-0A-1B-2C-3D-05"), "telnet connection"), 1);
  EXPECT_FALSE(frame->ConsoleRunning());  // the first frame was hidden: no restart

  // A client program that is not there: the launch error, then the frame's message.
  WriteRegString(szRegKeySystem, "Console Command", "orvistar-no-such-telnet %a");
  MessageScript::Clear();
  TfmNx9000* last = frameShown();
  last->btnReconnectTelnetClick();
  const auto& shown = MessageScript::Shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].text, "Error is 2");
  EXPECT_EQ(shown[0].caption, "Error");
  EXPECT_EQ(shown[1].text, "Make sure the telnet client is enabled");
  EXPECT_EQ(last->StatusText(), "Terminated");

  MessageScript::Answer(MB_YES);
  EXPECT_TRUE(w->close());
  delete w;
  std::string left;
  Shell("pgrep -af '[x]term -into' || true", &left);
  EXPECT_EQ(left, "") << left;
}

}  // namespace

int main(int argc, char** argv) {
  if (!InnerRun()) qputenv("QT_QPA_PLATFORM", "offscreen");
  orv::ui::TApplication app(argc, argv);
  // The inner half is started by the outer test with a filter of its own; it
  // is no test of its own in the listing.
  if (!InnerRun()) ::testing::GTEST_FLAG(filter) = "-*.Inner*";
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
