#pragma once
// A main window wired for tests: host tables replaced by recorders, the search
// dialog replaced by a script that "finds" prepared records, messages scripted.
#include <QApplication>
#include <QFile>
#include <QTableWidget>
#include <QTest>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "ui/main/frm_main.h"
#include "ui/main/frm_q6000.h"
#include "ui/common/ui_support.h"
#include "ui/batch/frm_batch.h"
#include "host/settings.h"
#include "comm/transaction.h"
#include "discovery/search_engine.h"
#include "host/interfaces.h"
#include "support/recorded_routes.h"

namespace orv::maintest {

std::string SettingsFile();

inline IONODE Device(int model, const std::string& ip, const std::string& mac,
                     const std::string& name = "rtu", const std::string& fw = "1.2.3") {
  IONODE n;
  n.nModelIndex = model;
  n.szIP = ip;
  n.szMac = mac;
  n.szNetmask = "255.255.255.0";
  n.szGateway = "192.168.127.1";
  n.szRevision = fw;
  n.szLockMode = "Unlock";
  n.szServerName = name;
  return n;
}

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QFile::remove(QString::fromStdString(SettingsFile()));
    ui::MessageScript::Enable();
    HostTables& h = hostOps;
    h.RemoveStaleRoutes = [] { return 0; };
    h.RefreshInterfaces = [](HostInterfaces& host) { return host.szNicIP = "10.9.8.7"; };
    h.NewRoutes = [this] { return std::make_unique<RecordedRoutes>(routeLog); };
    h.ReleaseInterfaces = [this](HostInterfaces&) { ++released; };
    h.CanChangeRoutes = [this] { return routesAllowed; };
  }
  void TearDown() override {
    window.reset();
    ui::MessageScript::Disable();
  }

  // Creates the window; the search "finds" `found` (a copy per search).
  void Create() {
    window = std::make_unique<ui::TfmMain>(hostOps);
    window->RunSearchDialog = [this](std::vector<IONODE>& out, bool* stopped) {
      ++searches;
      out = found;
      *stopped = true;  // the dialog says so whenever it closes
      return searchResult;
    };
  }
  // Creation and the first search, as the start-up timer runs it.
  void Start() {
    Create();
    window->Timer1Timer();
  }

  // Waits for the window's changes to the host tables asked so far, and
  // hands their answers to the window.
  void SettleRoutes() {
    if (!window->RouteJobs) return;
    std::atomic<bool> done{false};
    window->RouteJobs->Post([&](DeviceRoutes&) { done = true; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 5000));
    QCoreApplication::processEvents();
  }

  std::vector<std::string> TreeTexts() const {
    std::vector<std::string> out;
    std::function<void(QTreeWidgetItem*)> walk = [&](QTreeWidgetItem* i) {
      out.push_back(i->text(0).toStdString());
      for (int c = 0; c < i->childCount(); ++c) walk(i->child(c));
    };
    QTreeWidget* t = window->Tree();
    for (int i = 0; i < t->topLevelItemCount(); ++i) walk(t->topLevelItem(i));
    return out;
  }
  QTreeWidgetItem* FindNode(const std::string& text) const {
    auto items = window->Tree()->findItems(QString::fromStdString(text),
                                           Qt::MatchExactly | Qt::MatchRecursive);
    return items.isEmpty() ? nullptr : items.front();
  }

  std::unique_ptr<ui::TfmMain> window;
  std::vector<IONODE> found;
  int searchResult = 1;  // QDialog::Accepted
  int searches = 0;
  HostTables hostOps;  // recorders: the machine's tables are never touched
  RouteLog routeLog;
  std::vector<std::tuple<std::string, std::string, std::string>>& routes = routeLog.adds;
  std::vector<std::string>& events = routeLog.events;
  int released = 0;
  bool routesAllowed = true;
};

// The batch dialogs' tests: scripted choosers, device routes recorded as
// "add IP" / "remove IP" instead of touching the host's table.
class BatchDialogTest : public MainWindowTest {
 protected:
  void SetUp() override {
    MainWindowTest::SetUp();
    ui::FileScript::Enable();
    // One device at a time unless a test asks for more.
    WriteRegInteger(szRegKeySystem, "Batch Jobs", 1);
  }
  void TearDown() override {
    ui::FileScript::Disable();
    MainWindowTest::TearDown();
  }
  static std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& m : ui::MessageScript::Shown()) out.push_back(m.text.toStdString());
    return out;
  }
  static void Run(ui::TBatchListDialog& d) {
    d.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return d.Finished(); }, 10000));
  }
  static std::vector<std::string> Results(ui::TBatchListDialog& d) {
    std::vector<std::string> out;
    for (int r = 0; r < d.lvVexil->rowCount(); ++r) out.push_back(d.lvVexil->item(r, 7)->text().toStdString());
    return out;
  }
};

}  // namespace orv::maintest
