// A firmware upgrade of the same devices from the window's dialog ("Devices
// at once" JOBS) and from `orvistarctl upgrade --jobs JOBS`, side by side, rounds alternating: wall time of each
// (the command line from "device(s) found" to its exit, so its search is not
// counted; the dialog from the start of its run to its finished state) and
// the longest stall of the window's event loop during the dialog's run.
// Runs inside the lab's workstation namespace (bench/window_upgrade/run.sh).
//
//   bench_window_upgrade NIC IMAGE ROUNDS JOBS MAC...
#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ui/main/frm_wait.h"
#include "ui/common/ui_support.h"
#include "ui/batch/frm_batch.h"
#include "devices/mod_nx9000.h"
#include "inventory/name_tables.h"
#include "devices/pd_scoutix.h"
#include "host/settings.h"

namespace {

std::string Ctl() { return qEnvironmentVariable("ORV_BIN", "build/bin").toStdString() + "/orvistarctl"; }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Seconds from the command's "device(s) found" line to its exit.
double RunCli(const QString& nic, const QString& image, int jobs, const QStringList& macs) {
  QProcess p;
  QStringList args{"upgrade", image, "--nic", nic, "--cycles", "2", "--jobs", QString::number(jobs)};
  for (const QString& m : macs) args << "--mac" << m;
  QElapsedTimer sinceFound;
  QByteArray err;
  QObject::connect(&p, &QProcess::readyReadStandardError, [&] {
    err += p.readAllStandardError();
    if (!sinceFound.isValid() && err.contains("device(s) found")) sinceFound.start();
  });
  p.start(QString::fromStdString(Ctl()), args);
  if (!p.waitForStarted(5000)) return -1;
  while (p.state() != QProcess::NotRunning) QTest::qWait(5);
  const double s = sinceFound.isValid() ? sinceFound.nsecsElapsed() / 1e9 : -1;
  if (p.exitCode() != 0) std::fprintf(stderr, "orvistarctl upgrade failed: %s\n", err.constData());
  return s;
}

struct WindowRun {
  double seconds = -1;
  double maxStallMs = 0;
};

WindowRun RunWindow(orv::TScoutix& product, const QString& image) {
  using namespace orv::ui;
  WindowRun r;
  FileScript::Answer(image);
  TfmUpgradeFirmware d(&product);
  QElapsedTimer run, tick;
  bool started = false;
  // A 2 ms timer: the longest gap between two of its ticks is the longest
  // the event loop was kept from running.
  QTimer probe;
  probe.setInterval(2);
  QObject::connect(&probe, &QTimer::timeout, [&] {
    if (started && tick.isValid()) r.maxStallMs = std::max(r.maxStallMs, tick.nsecsElapsed() / 1e6);
    tick.start();
  });
  QObject::connect(d.Timer1, &QTimer::timeout, [&] {
    started = true;
    run.start();
  });
  probe.start();
  d.show();
  while (!d.Finished()) QTest::qWait(5);
  r.seconds = run.nsecsElapsed() / 1e9;
  bool ok = true;
  for (const auto& res : d.Summary().results) ok = ok && res.ran && res.code == 0;
  if (!ok) std::fprintf(stderr, "window upgrade: a device failed\n");
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s NIC IMAGE ROUNDS JOBS MAC...\n", argv[0]);
    return 2;
  }
  const QString nic = argv[1], image = argv[2];
  const int rounds = std::atoi(argv[3]);
  const int jobs = std::atoi(argv[4]);
  QStringList macs;
  for (int i = 5; i < argc; ++i) macs << argv[i];
  orv::WriteRegInteger(orv::szRegKeySystem, "Batch Jobs", jobs);

  // The devices, as a search finds them.
  QProcess search;
  search.start(QString::fromStdString(Ctl()), {"search", "--nic", nic, "--cycles", "2", "--json"});
  search.waitForFinished(60000);
  const auto found = nlohmann::json::parse(search.readAllStandardOutput().toStdString(), nullptr, false);
  std::vector<orv::IONODE> nodes;
  for (const auto& j : found) {
    if (!j.is_object() || !macs.contains(QString::fromStdString(j.value("mac", "")))) continue;
    orv::IONODE n;
    for (std::size_t m = 0; m < orv::kModelNameCount; ++m)
      if (j.value("model", "") == orv::NAME_MOD[m]) n.nModelIndex = static_cast<int32_t>(m);
    n.szIP = j.value("ip", "");
    n.szMac = j.value("mac", "");
    n.szNetmask = j.value("netmask", "");
    n.szGateway = j.value("gateway", "");
    n.szRevision = j.value("firmware", "");
    n.szLockMode = j.value("lock", "");
    n.szServerName = j.value("server_name", "");
    nodes.push_back(n);
  }
  if (nodes.size() != static_cast<std::size_t>(macs.size())) {
    std::fprintf(stderr, "found %zu of %lld devices\n", nodes.size(), static_cast<long long>(macs.size()));
    return 1;
  }
  orv::ui::QtRestartCountdown wait;
  orv::TScoutix product;
  product.pRestartCountdown = &wait;
  product.Init(nullptr, nullptr, nullptr);
  product.AddScanIO(nullptr, nullptr, nodes);
  product.szHostIP = nic.toStdString();
  for (const QString& m : macs) product.SelectedList.push_back(m.toStdString());
  orv::ui::MessageScript::Enable();
  orv::ui::FileScript::Enable();

  // The dialog skips devices the inventory shows at the image's revision
  // already; the command line (without --expect-revision) sends to every
  // device. Each round starts from the revisions of the first search, so
  // that both send the image to every device.
  std::vector<std::string> firstRevision;
  for (orv::TIOObject* o : product.IOObjList)
    firstRevision.push_back(o && o->nIOType == orv::IOTYPE_MODULE ? static_cast<orv::TIOMod*>(o)->szFirmwareVersion
                                                                  : std::string());
  std::vector<double> cli, win, stall;
  for (int i = 0; i < rounds; ++i) {
    for (std::size_t k = 0; k < product.IOObjList.size(); ++k)
      if (auto* o = product.IOObjList[k]; o && o->nIOType == orv::IOTYPE_MODULE)
        static_cast<orv::TIOMod*>(o)->szFirmwareVersion = firstRevision[k];
    cli.push_back(RunCli(nic, image, jobs, macs));
    WindowRun w = RunWindow(product, image);
    win.push_back(w.seconds);
    stall.push_back(w.maxStallMs);
    std::printf("round %d: orvistarctl %.2f s, window %.2f s, ratio %.3f, longest stall %.1f ms\n", i + 1,
                cli.back(), win.back(), win.back() / cli.back(), w.maxStallMs);
    std::fflush(stdout);
  }
  std::printf("median: orvistarctl %.2f s, window %.2f s, ratio %.3f; longest stall over all rounds %.1f ms\n",
              Median(cli), Median(win), Median(win) / Median(cli), *std::max_element(stall.begin(), stall.end()));
  product.Quit();
  return 0;
}
