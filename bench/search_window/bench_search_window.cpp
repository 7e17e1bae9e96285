// The window's event loop during a device search, side by side in one run:
//  - "dialog": the search dialog as the window runs it (the search on its
//    own thread, answers handed to the dialog's thread);
//  - "pumped": the engine on the window's thread, pumping events between
//    receives, as the search ran before it moved off that thread.
// For each: devices found, the longest gap between two ticks of a 2 ms timer
// (how long the event loop was kept from running), and the time from a Stop
// pressed while answers still arrive to the search being over (the dialog
// closed). Runs inside the lab's workstation namespace (run.sh).
//
//   bench_search_window NIC ROUNDS
#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

#include "ui/common/ui_support.h"
#include "discovery/search_engine.h"
#include "discovery/udp_transport.h"
#include "ui/search/frm_search.h"
#include "host/interfaces.h"
#include "host/settings.h"

namespace {

orv::HostInterfaces g_host;  // the one interface the benchmark searches on

struct Run {
  std::size_t found = 0;
  double stallMs = 0;   // longest event-loop gap while the search ran
  double stopMs = -1;   // Stop to the end of the search (-1: not stopped)
  double totalS = 0;
};

// Longest gap between two ticks of a 2 ms timer while `active` is true.
class StallProbe {
 public:
  StallProbe() {
    timer_.setInterval(2);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      if (active && tick_.isValid()) longest = std::max(longest, tick_.nsecsElapsed() / 1e6);
      tick_.start();
    });
    timer_.start();
  }
  bool active = false;
  double longest = 0;

 private:
  QTimer timer_;
  QElapsedTimer tick_;
};

// stopAtMs: press Stop this long after Start (0: never), while the answers
// to the second request arrive.
Run Dialog(int stopAtMs) {
  using namespace orv::ui;
  Run r;
  std::vector<orv::IONODE> found;
  TfmSearch d(nullptr, found, g_host);
  StallProbe probe;
  QElapsedTimer total, sinceStop;
  auto* start = d.findChild<QPushButton*>("btnStartSearch");
  auto* stop = d.findChild<QPushButton*>("btnStop");
  QTimer::singleShot(50, &d, [&] {
    probe.active = true;
    total.start();
    start->click();
  });
  QTimer watch;
  watch.setInterval(1);
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (stopAtMs && !sinceStop.isValid() && total.isValid() && total.elapsed() >= stopAtMs && stop->isEnabled()) {
      sinceStop.start();
      stop->click();
    }
  });
  watch.start();
  d.exec();
  probe.active = false;
  if (sinceStop.isValid()) r.stopMs = sinceStop.nsecsElapsed() / 1e6;
  r.totalS = total.nsecsElapsed() / 1e9;
  r.found = found.size();
  r.stallMs = probe.longest;
  return r;
}

// The engine on this thread, pumping events between receives.
class Counter : public orv::SearchResultSink {
 public:
  void AddNewModule(orv::IONODE) override { ++count; }
  std::size_t count = 0;
};

Run Pumped(int stopAtMs) {
  Run r;
  Counter sink;
  orv::UdpSearchTransport transport;
  orv::SteadySearchClock clock;
  orv::SearchEngine engine(transport, clock, sink);
  engine.SetRemainingCycles(orv::StoredSearchRounds());
  engine.SetNicIP(g_host.szNicIP);
  orv::SearchProgress cb;
  cb.roundSent = [] { QCoreApplication::processEvents(); };
  engine.SetProgress(cb);
  StallProbe probe;
  QElapsedTimer total, sinceStop;
  QTimer watch;
  watch.setInterval(1);
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (stopAtMs && !sinceStop.isValid() && total.isValid() && total.elapsed() >= stopAtMs) {
      sinceStop.start();
      engine.RequestStop();  // what the Stop button does
    }
  });
  watch.start();
  QTest::qWait(50);
  probe.active = true;
  total.start();
  engine.SetupProgress();
  engine.Run();
  probe.active = false;
  if (sinceStop.isValid()) r.stopMs = sinceStop.nsecsElapsed() / 1e6;
  r.totalS = total.nsecsElapsed() / 1e9;
  r.found = sink.count;
  r.stallMs = probe.longest;
  return r;
}

void Print(const char* how, const char* what, const Run& r) {
  std::printf("| %s | %s | %zu | %.1f | %s | %.2f |\n", how, what, r.found, r.stallMs,
              r.stopMs < 0 ? "-" : QByteArray::number(r.stopMs, 'f', 1).constData(), r.totalS);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s NIC ROUNDS\n", argv[0]);
    return 2;
  }
  orv::RefreshHostInterfaces(g_host);
  g_host.szNicIP = argv[1];
  const int rounds = std::atoi(argv[2]);
  orv::ui::MessageScript::Enable();
  std::printf("| search | run | devices found | longest event-loop stall ms | Stop to end ms | total s |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (int i = 0; i < rounds; ++i) {
    Print("dialog (own thread)", "full", Dialog(0));
    Print("pumped (window's thread)", "full", Pumped(0));
    Print("dialog (own thread)", "Stop at 1.1 s", Dialog(1100));
    Print("pumped (window's thread)", "Stop at 1.1 s", Pumped(1100));
  }
  return 0;
}
