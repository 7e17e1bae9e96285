// The device loop both front ends share, the restart countdown, the export
// file rule and the operations log.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "batch/address_rules.h"
#include "batch/batch_runner.h"
#include "support/recorded_routes.h"
#include "batch/operations_log.h"
#include "devices/restart_countdown.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

struct RecordingClock : BatchClock {
  std::vector<int32_t> sleeps;
  void SleepMs(int32_t ms) override { sleeps.push_back(ms); }
};

std::vector<BatchDevice> Devices(int n) {
  std::vector<BatchDevice> d(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    d[i].mac = "00-0A-1B-2C-3D-0" + std::to_string(i + 1);
    d[i].ip = "10.0.0." + std::to_string(i + 1);
    d[i].model = "K7710-GPRS-C";
  }
  return d;
}

fs::path TempDir(const char* tag) {
  fs::path p = fs::temp_directory_path() / (std::string("orv-batch-") + tag + "-" + std::to_string(getpid()));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

TEST(BatchRunner, RunsInOrderWithRoutesPausesResultsAndLog) {
  const fs::path dir = TempDir("run");
  OperationsLog log((dir / "ops.jsonl").string());
  auto devices = Devices(3);
  std::vector<std::string> events;
  RouteLog routeLog;
  routeLog.onEvent = [&](const std::string& e) { events.push_back(e); };
  RecordedRoutes routes(routeLog);
  BatchJob job;
  job.op = BatchOp::Restart;
  job.localIP = "10.0.0.254";
  job.pauseAfterMs = 2000;
  job.removeRouteAfterEach = true;
  const int32_t codes[] = {0, 4, 2};
  job.operation = [&](BatchDevice& d, TProgressBar*) {
    events.push_back("op " + d.ip);
    return codes[events.size() / 3];
  };
  BatchHooks hooks;
  std::vector<bool> lastFlags;
  hooks.started = [&](std::size_t, bool last) { lastFlags.push_back(last); };
  StopToken stop;
  RecordingClock clock;
  BatchSummary s = RunBatch(job, devices, stop, hooks, &routes, &clock, &log);

  EXPECT_FALSE(s.stopped);
  EXPECT_EQ(s.ran, 3u);
  EXPECT_EQ(events, (std::vector<std::string>{"add 10.0.0.1", "op 10.0.0.1", "remove 10.0.0.1",
                                               "add 10.0.0.2", "op 10.0.0.2", "remove 10.0.0.2",
                                               "add 10.0.0.3", "op 10.0.0.3", "remove 10.0.0.3"}));
  ASSERT_EQ(routeLog.adds.size(), 3u);
  EXPECT_EQ(routeLog.adds[2], std::make_tuple(std::string("10.0.0.254"), std::string("10.0.0.3"),
                                              std::string("00-0A-1B-2C-3D-03")));
  EXPECT_EQ(s.results[0].text, "Success");
  EXPECT_EQ(s.results[1].text, "Fail");  // every non-zero code
  EXPECT_EQ(s.results[2].text, "Fail");
  EXPECT_EQ(clock.sleeps, (std::vector<int32_t>{2000, 2000, 2000}));  // also after failures
  EXPECT_EQ(lastFlags, (std::vector<bool>{false, false, true}));

  auto lines = OperationsLog::Read(log.Path());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1]["operation"], "restart");
  EXPECT_EQ(lines[1]["mac"], "00-0A-1B-2C-3D-02");
  EXPECT_EQ(lines[1]["address"], "10.0.0.2");
  EXPECT_EQ(lines[1]["nic"], "10.0.0.254");
  EXPECT_EQ(lines[1]["result"], 4);
  EXPECT_EQ(lines[1]["text"], "Fail");
  EXPECT_FALSE(lines[1]["user"].get<std::string>().empty());
  fs::remove_all(dir);
}

TEST(BatchRunner, StopRules) {
  DeviceRoutes* none = nullptr;
  RecordingClock clock;
  // A stop during the second of three: the third never starts.
  {
    auto devices = Devices(3);
    StopToken stop;
    BatchJob job;
    int calls = 0;
    job.operation = [&](BatchDevice&, TProgressBar*) {
      if (++calls == 2) {
        EXPECT_TRUE(stop.Request());
      }
      return 0;
    };
    BatchSummary s = RunBatch(job, devices, stop, {}, none, &clock);
    EXPECT_TRUE(s.stopped);
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(s.results[2].ran);
  }
  // Once the last device has begun, a stop is refused and the run ends normally.
  {
    auto devices = Devices(2);
    StopToken stop;
    BatchJob job;
    bool refused = false;
    job.operation = [&](BatchDevice& d, TProgressBar*) {
      if (d.ip == "10.0.0.2") refused = !stop.Request();
      return 0;
    };
    BatchSummary s = RunBatch(job, devices, stop, {}, none, &clock);
    EXPECT_TRUE(refused);
    EXPECT_FALSE(s.stopped);
    EXPECT_EQ(s.ran, 2u);
  }
  // The IP change names the address modes.
  EXPECT_EQ(BatchResultText(BatchOp::SetIp, 53), "BOOTP");
  EXPECT_EQ(BatchResultText(BatchOp::SetIp, 50), "");
  EXPECT_EQ(BatchResultText(BatchOp::Restart, 53), "Fail");
}

TEST(BatchRunner, ParallelJobsOverlapButNeverTwoDevicesAtOneAddress) {
  // Twelve devices, four of them at one factory address; four jobs.
  auto devices = Devices(12);
  for (int i : {1, 4, 7, 10}) devices[i].ip = "192.168.127.254";
  std::mutex mu;
  int active = 0, maxActive = 0, sharedActive = 0;
  bool sharedOverlap = false;
  std::vector<std::string> sharedOrder;
  RouteLog routeEvents;
  RecordedRoutes routes(routeEvents);
  const std::vector<std::string>& routeLog = routeEvents.events;
  BatchJob job;
  job.jobs = 4;
  StopToken stop;
  job.operation = [&](BatchDevice& d, TProgressBar*) {
    const bool shared = d.ip == "192.168.127.254";
    {
      std::lock_guard<std::mutex> g(mu);
      maxActive = std::max(maxActive, ++active);
      if (shared) {
        sharedOverlap = sharedOverlap || sharedActive > 0;
        ++sharedActive;
        sharedOrder.push_back(d.mac);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::lock_guard<std::mutex> g(mu);
    --active;
    if (shared) --sharedActive;
    return d.mac.back() == '3' ? 4 : 0;  // a mix of results
  };
  std::vector<std::size_t> finished;
  bool hookOverlap = false;
  std::atomic<int> inHook{0};
  BatchHooks hooks;
  hooks.finished = [&](std::size_t i, const BatchResult&) {
    hookOverlap = hookOverlap || inHook.fetch_add(1) > 0;
    finished.push_back(i);
    inHook.fetch_sub(1);
  };
  struct QuietClock : BatchClock {
    void SleepMs(int32_t) override {}
  } clock;
  BatchSummary s = RunBatch(job, devices, stop, hooks, &routes, &clock);
  EXPECT_EQ(s.ran, 12u);
  EXPECT_GT(maxActive, 1);
  EXPECT_LE(maxActive, 4);
  EXPECT_FALSE(sharedOverlap);
  EXPECT_FALSE(hookOverlap);
  EXPECT_EQ(sharedOrder, (std::vector<std::string>{devices[1].mac, devices[4].mac, devices[7].mac,
                                                   devices[10].mac}));
  EXPECT_EQ(finished.size(), 12u);
  // Results stay in device order, whatever order devices finished in.
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_TRUE(s.results[i].ran);
    EXPECT_EQ(s.results[i].code, devices[i].mac.back() == '3' ? 4 : 0) << i;
  }
  // Every device's route went at the end of its own turn.
  EXPECT_EQ(std::count_if(routeLog.begin(), routeLog.end(), [](auto& e) { return e[0] == 'a'; }), 12);
  EXPECT_EQ(std::count_if(routeLog.begin(), routeLog.end(), [](auto& e) { return e[0] == 'r'; }), 12);

  // A stop under way: no further device starts, those under way finish.
  auto more = Devices(12);
  StopToken stop2;
  std::atomic<int> calls{0};
  job.operation = [&](BatchDevice&, TProgressBar*) {
    if (++calls == 2) stop2.Request();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return 0;
  };
  BatchSummary t = RunBatch(job, more, stop2, {}, nullptr, &clock);
  EXPECT_TRUE(t.stopped);
  EXPECT_EQ(t.ran, static_cast<std::size_t>(calls.load()));
  EXPECT_LE(calls.load(), 4);
  int ran = 0;
  for (auto& r : t.results) ran += r.ran;
  EXPECT_EQ(ran, calls.load());
}

TEST(BatchRunner, RestartCountdownRunsInFullForEveryDevice) {
  struct Display : CountdownDisplay {
    std::vector<int32_t> shown;
    void ShowCount(int32_t n) override { shown.push_back(n); }
  } display;
  struct NoClock : CountdownClock {
    int waits = 0;
    void WaitMs(int32_t) override { ++waits; }
  } clock;
  TimedCountdown wait(&display, &clock);  // one object serves a whole run
  for (int device = 0; device < 3; ++device) wait.Run();
  EXPECT_EQ(clock.waits, 18);
  EXPECT_EQ(display.shown.size(), 21u);
  EXPECT_EQ(display.shown[14], 6);
}

// A module whose export writes a prepared text and returns a chosen result.
struct ExportingModule : TIOModRemoteE {
  ExportingModule() : TIOModRemoteE(1, 0, 16, 8) {}
  std::string text;
  int32_t result = 0;
  DeviceResult ExportConfig(std::FILE* f, const char*) override {
    std::fwrite(text.data(), 1, text.size(), f);
    return {result, result ? "configuration transfer failed" : ""};
  }
};

std::function<int32_t(std::FILE*)> Transfer(ExportingModule& m) {
  return [&m](std::FILE* f) { return m.ExportConfig(f, "").code; };
}

TEST(BatchRunner, ExportReplacesTheFileOnlyWhenItSucceeded) {
  const fs::path dir = TempDir("export");
  const std::string path = (dir / "qx7710.txt").string();
  std::ofstream(path) << "MOD_TYPE=K7710\ngood\n";
  ExportingModule m;
  m.text = "partial";
  m.result = 6;  // the device broke off
  std::string error;
  EXPECT_EQ(ExportToFile(Transfer(m), path, &error), 6);
  std::stringstream kept;
  kept << std::ifstream(path).rdbuf();
  EXPECT_EQ(kept.str(), "MOD_TYPE=K7710\ngood\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);  // no leftovers

  m.text = "MOD_TYPE=K7710\nnew\n";
  m.result = 0;
  EXPECT_EQ(ExportToFile(Transfer(m), path, &error), 0);
  std::stringstream now;
  now << std::ifstream(path).rdbuf();
  EXPECT_EQ(now.str(), m.text);
  // A folder that cannot be written ends with an error, not a result.
  EXPECT_EQ(ExportToFile(Transfer(m), (dir / "missing" / "x.txt").string(), &error), -1);
  EXPECT_FALSE(error.empty());
  // A device is never written to: it is refused before the transfer.
  EXPECT_EQ(ExportToFile(Transfer(m), "/dev/full", &error), -1);
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
  // A disk that fills up half way (a file size limit in a child): "Fail", and
  // the earlier file stays whole under its name.
  pid_t child = fork();
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{64, 64};
    setrlimit(RLIMIT_FSIZE, &lim);
    ExportingModule big;
    big.text = std::string(100000, 'x');
    big.result = 0;
    std::string e;
    _exit(ExportToFile(Transfer(big), path, &e) == RESULT_EXPORT_FAILED ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a short write read as success";
  std::stringstream still;
  still << std::ifstream(path).rdbuf();
  EXPECT_EQ(still.str(), m.text);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  fs::remove_all(dir);
}

TEST(OperationsLogTest, ConcurrentWritersLeaveWholeLinesAndAFailureWarnsOnce) {
  const fs::path dir = TempDir("log");
  const std::string path = (dir / "state" / "orvistar" / "operations.jsonl").string();
  constexpr int kProcs = 4, kLines = 200;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      OperationsLog log(path);
      OperationRecord r;
      r.operation = "upgrade";
      r.mac = std::string(300, 'A' + p);  // long lines make interleaving visible
      for (int i = 0; i < kLines; ++i) log.Append(r);
      _exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) waitpid(k, nullptr, 0);
  std::ifstream in(path);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(j.is_object()) << line.substr(0, 80);
    const std::string mac = j["mac"];
    EXPECT_EQ(mac, std::string(300, mac[0]));
  }
  EXPECT_EQ(count, kProcs * kLines);

  // Unwritable: the append fails, one warning for many lines.
  std::ofstream(dir / "file") << "x";
  OperationsLog bad((dir / "file" / "operations.jsonl").string());
  std::vector<std::string> warnings;
  bad.onWarning = [&](const std::string& w) { warnings.push_back(w); };
  EXPECT_FALSE(bad.Append({}));
  EXPECT_FALSE(bad.Append({}));
  EXPECT_EQ(warnings.size(), 1u);
  fs::remove_all(dir);
}

TEST(BatchRunner, ResultsCsv) {
  auto devices = Devices(2);
  devices[0].serverName = "Pump, North";
  devices[1].serverName = "=HYPERLINK(\"http://x\",\"y\")";  // a name a spreadsheet would run
  devices[1].firmware = "@SUM(A1)";
  devices[1].lockStatus = "-1";  // a plain number stays as it is
  std::vector<BatchResult> results(2);
  results[0].ran = true;
  results[0].text = "Success";
  results[0].finishedAt = "2026-12-10 10:00:00";
  // Seen back elsewhere: the row keeps what the device was and adds what it is now.
  results[0].verify = {true, "1.2.1", "3.1.4", "192.168.127.254", "10.0.0.1", 4.0};
  const std::string csv = BatchResultsCsv("Restart", devices, results);
  EXPECT_EQ(csv,
            "#,Server Name,Model,IP Address,MAC Address,Firmware Ver.,Status,Restart,Finished,New IP Address,"
            "New Firmware Ver.\r\n"
            "1,\"Pump, North\",K7710-GPRS-C,192.168.127.254,00-0A-1B-2C-3D-01,1.2.1,,Success,2026-12-10 10:00:00,"
            "10.0.0.1,3.1.4\r\n"
            "2,\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\",K7710-GPRS-C,10.0.0.2,00-0A-1B-2C-3D-02,'@SUM(A1),-1,,,,\r\n");
  EXPECT_EQ(CsvField("+1+1"), "'+1+1");
  EXPECT_EQ(CsvField("-2+3"), "'-2+3");
  EXPECT_EQ(CsvField("\tcmd"), "'\tcmd");
  EXPECT_EQ(CsvField("\rcmd"), "\"'\rcmd\"");
  EXPECT_EQ(CsvField("-0.5"), "-0.5");
}

TEST(OperationsLogTest, ACutLineNeitherSwallowsTheNextRecordNorStopsTheReading) {
  const fs::path dir = TempDir("cutlog");
  const std::string path = (dir / "operations.jsonl").string();
  // A whole record, a line the disk cut short, and lines that are no record.
  std::ofstream(path) << "{\"mac\":\"A\",\"result\":0}\n[1,2]\nnot json\n{\"mac\":\"B\",\"res";
  OperationsLog log(path);
  OperationRecord r;
  r.mac = "C";
  ASSERT_TRUE(log.Append(r));
  std::vector<std::string> macs;
  std::size_t skipped = 0;
  std::string error;
  ASSERT_TRUE(OperationsLog::ForEach(path, [&](nlohmann::json& j) { macs.push_back(j.value("mac", "")); },
                                     &skipped, &error));
  EXPECT_EQ(macs, (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(skipped, 3u);
  // A line longer than any record is skipped without being held whole.
  std::ofstream(path, std::ios::app) << std::string(OperationsLog::kMaxLineBytes * 3, 'x') << "\n";
  ASSERT_TRUE(log.Append(r));
  macs.clear();
  ASSERT_TRUE(OperationsLog::ForEach(path, [&](nlohmann::json& j) { macs.push_back(j.value("mac", "")); },
                                     &skipped, &error));
  EXPECT_EQ(macs, (std::vector<std::string>{"A", "C", "C"}));
  EXPECT_EQ(skipped, 4u);
  fs::remove_all(dir);
}

TEST(NewAddresses, WhatWouldBreakTheLanIsRefusedWithTheReason) {
  // The host 10.77.0.1/24 with its gateway 10.77.0.254.
  const ClaimedAddressFn claimed = [](uint32_t a, std::string* why) {
    const uint32_t h = ntohl(a);
    const char* r = h == 0x0A4D0001 ? "is an address of this host" : h == 0x0A4D00FE ? "is a gateway"
                  : h == 0x0A4D0000 ? "is the network address" : h == 0x0A4D00FF ? "is the broadcast address" : nullptr;
    if (r && why) *why = r;
    return r != nullptr;
  };
  const std::vector<std::pair<std::string, std::string>> found = {
      {"10.77.0.11", "M1"}, {"10.77.0.12", "M2"}, {"192.168.127.254", "M3"}, {"192.168.127.254", "M4"}};
  auto refused = [&](const std::vector<NewAddress>& changes) { return RefusedNewAddresses(changes, found, claimed); };
  EXPECT_TRUE(refused({{"M1", "10.77.0.50"}, {"M3", "10.77.0.51"}}).empty());
  for (const char* a : {"10.77.0.254", "10.77.0.0", "10.77.0.255", "10.77.0.1"}) {
    const auto r = refused({{"M1", a}});
    ASSERT_EQ(r.size(), 1u) << a;
    EXPECT_EQ(r[0].rfind(std::string("M1=") + a + ": is ", 0), 0u) << r[0];
  }
  // Two devices given one address: the second is refused, naming the first.
  auto r = refused({{"M1", "10.77.0.60"}, {"M3", "10.77.0.60"}});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_NE(r[0].find("M3=10.77.0.60: the same address is given to M1"), std::string::npos) << r[0];
  // A found device's address: refused while it keeps it, allowed once the run moves it.
  r = refused({{"M1", "10.77.0.12"}});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_NE(r[0].find("the device M2"), std::string::npos) << r[0];
  EXPECT_TRUE(refused({{"M1", "10.77.0.12"}, {"M2", "10.77.0.70"}}).empty());
  // The factory address is kept by M4 unless both leave it.
  EXPECT_EQ(refused({{"M1", "192.168.127.254"}, {"M3", "10.77.0.80"}}).size(), 1u);
  EXPECT_TRUE(refused({{"M1", "192.168.127.254"}, {"M3", "10.77.0.80"}, {"M4", "10.77.0.81"}}).empty());
  // Keeping its own address is no conflict with itself.
  EXPECT_TRUE(refused({{"M2", "10.77.0.12"}}).empty());
}

IONODE Answer(const std::string& mac, const std::string& ip, const std::string& revision) {
  IONODE n;
  n.szMac = mac;
  n.szIP = ip;
  n.szRevision = revision;
  return n;
}

TEST(Verification, OneSearcherServesEveryWaitingDevice) {
  // Rounds: what the search hears, one list per round (the last one again
  // after that); a waiting caller's thread searches, never two at once.
  std::mutex mu;
  std::vector<std::vector<IONODE>> rounds = {{Answer("A", "10.0.0.1", "1.2.1"), Answer("B", "10.0.0.2", "1.2.1")},
                                             {Answer("A", "10.0.0.1", "3.1.4"), Answer("B", "10.0.0.2", "1.2.1")}};
  std::atomic<int> inRound{0}, overlap{0};
  std::size_t next = 0;
  DeviceWatcher watcher(
      [&] {
        if (inRound++ > 0) ++overlap;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::vector<IONODE> r;
        {
          std::lock_guard<std::mutex> g(mu);
          r = rounds[std::min(next++, rounds.size() - 1)];
        }
        --inRound;
        return r;
      },
      std::chrono::milliseconds(5));
  const auto deadline = DeviceWatcher::Clock::now() + std::chrono::seconds(2);
  DeviceWatcher::Seen a, b;
  std::thread ta([&] { a = watcher.WaitFor("A", [](const IONODE& n) { return n.szRevision == "3.1.4"; }, deadline); });
  std::thread tb([&] { b = watcher.WaitFor("B", [](const IONODE&) { return true; }, deadline); });
  ta.join();
  tb.join();
  EXPECT_EQ(overlap.load(), 0);
  EXPECT_TRUE(a.good);
  EXPECT_EQ(a.last->szRevision, "3.1.4");  // the old answer of round 1 did not do
  EXPECT_TRUE(b.good);

  // A device that never answers as asked: the last answer and a miss at the deadline.
  const auto t0 = DeviceWatcher::Clock::now();
  DeviceWatcher quiet([] { return std::vector<IONODE>{Answer("C", "10.0.0.3", "1.0")}; }, std::chrono::milliseconds(5));
  auto c = quiet.WaitFor("C", [](const IONODE& n) { return n.szIP == "10.0.0.9"; }, t0 + std::chrono::milliseconds(150));
  EXPECT_FALSE(c.good);
  ASSERT_TRUE(c.last);
  EXPECT_EQ(c.last->szIP, "10.0.0.3");
  EXPECT_GE(DeviceWatcher::Clock::now() - t0, std::chrono::milliseconds(150));
}

TEST(Verification, ResultsSkipsCanariesAndTheFailureLimit) {
  DeviceRoutes* none = nullptr;
  RecordingClock clock;
  auto devices = Devices(4);
  devices[3].firmware = "3.1.4";  // already current
  // The search sees device 1 with the new revision, device 2 with the old
  // one, device 3 never.
  DeviceWatcher watcher(
      [&] {
        return std::vector<IONODE>{Answer(devices[0].mac, devices[0].ip, "3.1.4"),
                                   Answer(devices[1].mac, devices[1].ip, "1.2.1")};
      },
      std::chrono::milliseconds(5));
  BatchJob job;
  job.op = BatchOp::Upgrade;
  job.watcher = &watcher;
  job.verify.on = true;
  job.verify.timeoutMs = 300;
  job.verify.expectRevision = 0x0314;
  std::vector<std::string> contacted;
  job.operation = [&](BatchDevice& d, TProgressBar*) {
    contacted.push_back(d.mac);
    return 0;
  };
  StopToken stop;
  BatchSummary s = RunBatch(job, devices, stop, {}, none, &clock);
  EXPECT_EQ(contacted, (std::vector<std::string>{devices[0].mac, devices[1].mac, devices[2].mac}));
  EXPECT_EQ(BatchResultShown(s.results[0]), "Success (verified 3.1.4)");
  EXPECT_EQ(BatchResultShown(s.results[1]), "Fail (back with 1.2.1, expected 3.1.4)");
  EXPECT_EQ(s.results[1].code, RESULT_NOT_SEEN_BACK);
  EXPECT_EQ(BatchResultShown(s.results[2]), "Fail (not back within 1 s)");
  EXPECT_EQ(BatchResultShown(s.results[3]), "Skipped (already 3.1.4)");
  EXPECT_EQ(s.results[3].code, 0);
  EXPECT_EQ(s.results[0].verify.revisionBefore, "");
  EXPECT_EQ(s.results[0].verify.revisionAfter, "3.1.4");

  // Without the check (the window's box off) the acknowledgement counts.
  job.verifyNow = [] { return false; };
  s = RunBatch(job, devices, stop, {}, none, &clock);
  EXPECT_EQ(BatchResultShown(s.results[2]), "Success");
  job.verifyNow = nullptr;

  // A failing canary keeps the rest from starting, in sequence and with jobs.
  for (int jobs : {1, 3}) {
    BatchJob canary;
    canary.op = BatchOp::Restart;
    canary.jobs = jobs;
    canary.canary = 2;
    contacted.clear();
    std::mutex mu;
    canary.operation = [&](BatchDevice& d, TProgressBar*) {
      std::lock_guard<std::mutex> g(mu);
      contacted.push_back(d.mac);
      return d.mac == devices[1].mac ? RESULT_RESTART_FAILED : 0;
    };
    StopToken st;
    s = RunBatch(canary, devices, st, {}, none, &clock);
    EXPECT_EQ(contacted.size(), 2u) << jobs;
    EXPECT_EQ(s.halted, "a device of the first 2 failed");
    EXPECT_FALSE(s.results[2].ran);
    EXPECT_FALSE(s.results[3].ran);
  }
  // The failure limit: the first failure ends the run when the limit is 1.
  BatchJob limited;
  limited.op = BatchOp::Restart;
  limited.maxFailures = 1;
  contacted.clear();
  limited.operation = [&](BatchDevice& d, TProgressBar*) {
    contacted.push_back(d.mac);
    return d.mac == devices[1].mac ? RESULT_RESTART_FAILED : 0;
  };
  s = RunBatch(limited, devices, stop, {}, none, &clock);
  EXPECT_EQ(contacted.size(), 2u);
  EXPECT_EQ(s.halted, "1 device failed");
}

}  // namespace
}  // namespace orv
