#include "batch/batch_runner.h"

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>

#include "batch/operations_log.h"
#include "common/safe_file.h"
#include "common/trace.h"
#include "discovery/datagram.h"
#include "discovery/ip_check.h"
#include "host/interfaces.h"
#include "host/routes.h"

namespace orv {

const char* BatchOpName(BatchOp op) {
  switch (op) {
    case BatchOp::Restart: return "Restart";
    case BatchOp::Reset: return "Reset";
    case BatchOp::Locate: return "Locate";
    case BatchOp::Unlock: return "Unlock";
    case BatchOp::SetIp: return "IP Change";
    case BatchOp::Upgrade: return "Upgrade";
    case BatchOp::Export: return "Export";
    case BatchOp::Import: return "Import";
  }
  return "";
}

const char* BatchOpKey(BatchOp op) {
  switch (op) {
    case BatchOp::Restart: return "restart";
    case BatchOp::Reset: return "reset";
    case BatchOp::Locate: return "locate";
    case BatchOp::Unlock: return "unlock";
    case BatchOp::SetIp: return "set-ip";
    case BatchOp::Upgrade: return "upgrade";
    case BatchOp::Export: return "export";
    case BatchOp::Import: return "import";
  }
  return "";
}

std::string BatchResultShown(const BatchResult& r) {
  if (r.interrupted) return r.text;
  if (!r.reason.empty()) return r.text + " (" + r.reason + ")";
  if (!r.detail.empty()) return r.text + " (" + r.detail + ")";
  return r.text;
}

std::string BatchResultText(BatchOp op, int32_t code) {
  if (code == 0) return "Success";
  if (op == BatchOp::SetIp) {
    switch (code) {
      case 51: return "DHCP";
      case 52: return "DHCPBOOTP";
      case 53: return "BOOTP";
      case 54: return "PPPOE";
    }
    if (code >= 50) return "";
  }
  return "Fail";
}

bool DeviceAddressBytes(const std::string& text, uint8_t out[4]) {
  const std::optional<uint32_t> n = ParseIPText(text);
  if (!n) return false;
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(*n >> (24 - 8 * i));
  return true;
}

BatchDevice BatchDeviceOf(TIOMod& m, const std::string& model) {
  BatchDevice d;
  d.module = dynamic_cast<TIOModRemoteE*>(&m);
  d.mac = m.szMacAddress;
  d.ip = m.szConnection;
  d.model = model;
  d.serverName = m.szServerName;
  d.firmware = m.szFirmwareVersion;
  d.lockStatus = m.szLockStatus;
  d.password = m.szPassword;
  return d;
}

BatchRoutes BatchRoutes::Of(DeviceRoutes& record) {
  return {[&record](const std::string& l, const std::string& d, const std::string& m, std::string* error) {
            return record.AddDeviceRoute(l, d, m, error, kRouteWaitMs);
          },
          [&record](const std::string& d) { record.RemoveDeviceRoute(d); }};
}

void BatchClock::SleepMs(int32_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

namespace {

// The module's progress bar interface, reported through the hooks.
class HookProgress : public TProgressBar {
 public:
  HookProgress(const BatchHooks& hooks, std::size_t index) : hooks_(hooks), index_(index) {}
  int32_t Position() const override { return pos_; }
  void SetPosition(int32_t p) override {
    pos_ = p;
    if (hooks_.progress) hooks_.progress(index_, p);
  }

 private:
  const BatchHooks& hooks_;
  std::size_t index_;
  int32_t pos_ = 0;
};

// The device's command with one password.
DeviceResult Attempt(const BatchJob& job, BatchDevice& d, TProgressBar* progress, BatchResult& r,
                     const char* pw, std::FILE* exportFile) {
  TIOModRemoteE& m = *d.module;
  switch (job.op) {
    case BatchOp::Restart: return m.Restart(pw);
    case BatchOp::Reset: return m.Reset(pw);
    case BatchOp::Unlock: return m.CheckPassword(job.unlockWithGiven || job.credentials, pw);
    case BatchOp::Locate: {
      const uint8_t v[2] = {static_cast<uint8_t>(job.locateValue >> 8),
                            static_cast<uint8_t>(job.locateValue)};
      return m.Locate(v, pw);
    }
    case BatchOp::SetIp: {
      uint8_t bytes[4];
      if (!DeviceAddressBytes(d.newAddress, bytes)) {
        r.note = "'" + d.newAddress + "' is not a dotted decimal address";
        return {RESULT_STEP_FAILED, "no address"};
      }
      return m.ChangeAddress(bytes, pw);
    }
    case BatchOp::Upgrade: {
      if (!job.firmware) return {RESULT_FW_FAILED, "no image"};
      const auto& img = job.firmware->image;
      return m.Upgrade(progress, job.firmware->crc, static_cast<uint32_t>(img.size()), img.data(), pw);
    }
    case BatchOp::Import: {
      if (!job.config) return {RESULT_STEP_FAILED, "no configuration text"};
      return m.ImportConfig(static_cast<uint32_t>(job.config->size()), job.config->data(), pw);
    }
    case BatchOp::Export: return m.ExportConfig(exportFile, pw);
  }
  return {-1, "unknown operation"};
}

bool LoginRefused(const BatchDevice& d) {
  return d.module && d.module->LastLogin() == TIOModRemoteE::LoginState::Refused;
}

// The command, with each password of the job's source in turn while the
// device refuses them; a refused login changes nothing on the device, so the
// next password runs the whole command again.
int32_t WithPasswords(const BatchJob& job, BatchDevice& d, TProgressBar* progress, BatchResult& r,
                      std::FILE* exportFile) {
  DeviceResult result;
  if (!job.credentials) {
    result = Attempt(job, d, progress, r, d.password.c_str(), exportFile);
  } else {
    result = {RESULT_LOGIN_FAILED, LoginRefused(d) ? "password refused" : "no connection"};
    std::vector<Credential> list = job.credentials->Candidates(d);
    std::vector<std::string> tried;
    for (std::size_t k = 0;; ++k) {
      if (job.abort && job.abort->load()) break;
      std::optional<Credential> c;
      if (k < list.size()) c = list[k];
      else c = job.credentials->Ask(d);
      if (!c) break;
      // The same password twice is one login too many.
      if (std::find(tried.begin(), tried.end(), c->password) != tried.end()) continue;
      tried.push_back(c->password);
      result = Attempt(job, d, progress, r, c->password.c_str(), exportFile);
      if (result.code == RESULT_LOGIN_FAILED && LoginRefused(d)) continue;
      if (result.code != RESULT_LOGIN_FAILED) {
        r.passwordSource = c->source;
        job.credentials->Accepted(d, *c);
      }
      break;
    }
  }
  // The reason shows for a failed login only; other failures have their
  // own texts (the address modes) or notes.
  if (result.code == RESULT_LOGIN_FAILED) r.reason = result.reason;
  return result.code;
}

int32_t RunOperation(const BatchJob& job, BatchDevice& d, TProgressBar* progress,
                     BatchResult& r, std::string* abort) {
  if (job.op == BatchOp::Export) {
    // Always through the file rule; a test may replace only the device's part.
    std::string error;
    const int32_t code = ExportToFile(
        [&](std::FILE* f) {
          if (job.exportTransfer) return job.exportTransfer(d, f);
          return d.module ? WithPasswords(job, d, progress, r, f) : RESULT_EXPORT_FAILED;
        },
        d.exportPath, &error);
    if (code < 0) *abort = "Open 'Export' file failed.\n(" + error + ")";
    else r.note = code == 0 ? d.exportPath : error;
    return code;
  }
  // A device already at its new address needs no traffic.
  if (job.op == BatchOp::SetIp && d.newAddress == d.ip) {
    r.skipped = true;
    r.detail = "already at " + d.ip;
    return RESULT_OK;
  }
  if (job.operation) return job.operation(d, progress);
  if (!d.module) return -1;
  return WithPasswords(job, d, progress, r, nullptr);
}

bool EndsInRestart(BatchOp op) {
  return op == BatchOp::Restart || op == BatchOp::Reset || op == BatchOp::Upgrade || op == BatchOp::Import ||
         op == BatchOp::SetIp;
}

// After the command and its restart countdown: the device is looked for with
// the search until it answers as asked or the time limit passes.
void VerifyBack(const BatchJob& job, const BatchDevice& d, BatchResult& r) {
  const auto t0 = std::chrono::steady_clock::now();
  const int64_t limitS = (job.verify.timeoutMs + 999) / 1000;
  r.verify.checked = true;
  r.verify.revisionBefore = d.firmware;
  r.verify.addressBefore = d.ip;
  std::function<bool(const IONODE&)> good = [](const IONODE&) { return true; };
  // An IP change is done when the device answers from its new address; a
  // reset device may come back at its factory address, which counts as back.
  if (job.op == BatchOp::SetIp) good = [&](const IONODE& n) { return n.szIP == d.newAddress; };
  const DeviceWatcher::Seen seen = job.watcher->WaitFor(
      d.mac, good, t0 + std::chrono::milliseconds(job.verify.timeoutMs), job.abort);
  if (seen.last) {
    r.verify.revisionAfter = seen.last->szRevision;
    r.verify.addressAfter = seen.last->szIP;
  }
  if (!seen.good) {
    if (job.abort && job.abort->load()) return;  // reported interrupted
    r.code = RESULT_NOT_SEEN_BACK;
    if (job.op == BatchOp::SetIp) {
      r.detail = "not seen at " + d.newAddress + " within " + std::to_string(limitS) + " s";
      if (seen.last) r.detail += ", seen at " + seen.last->szIP;
    } else {
      r.detail = "not back within " + std::to_string(limitS) + " s";
    }
    return;
  }
  r.verify.secondsBack = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const std::string revision = seen.last->szRevision;
  switch (job.op) {
    case BatchOp::Upgrade:
      if (!job.verify.expectRevision) {
        r.detail = "back with " + revision;
      } else if (ParseRevisionText(revision) == job.verify.expectRevision) {
        r.detail = "verified " + revision;
      } else {
        r.code = RESULT_NOT_SEEN_BACK;
        r.detail = "back with " + revision + ", expected " + RevisionText(*job.verify.expectRevision);
      }
      break;
    case BatchOp::SetIp: r.detail = "verified at " + d.newAddress; break;
    default: r.detail = "back after " + std::to_string(static_cast<int>(r.verify.secondsBack + 0.5)) + " s"; break;
  }
}

}  // namespace

int32_t ExportToFile(const std::function<int32_t(std::FILE*)>& transfer, const std::string& path,
                     std::string* error) {
  // Through a temporary file that replaces the name only when everything was
  // written: never through a link planted at the name, never into a FIFO or
  // a device, and an earlier file of that name survives a failed export.
  ReplacingFile file(path);
  std::FILE* f = file.Open(error);
  if (!f) return -1;
  int32_t code = transfer(f);
  std::string failure;
  if (code == 0 && !file.Commit(&failure)) {
    if (error) *error = failure;
    code = RESULT_EXPORT_FAILED;
  }
  return code;
}

BatchSummary RunBatch(const BatchJob& job, std::vector<BatchDevice>& devices, StopToken& stop,
                      const BatchHooks& hooks, const BatchRoutes& routes, BatchClock* clock,
                      OperationsLog* log) {
  ORV_TRACE("RunBatch");
  BatchClock realClock;
  if (!clock) clock = &realClock;
  BatchSummary s;
  s.results.resize(devices.size());
  const std::size_t closeAt = job.stopCloseCount ? job.stopCloseCount : devices.size();
  const bool parallel = job.jobs > 1 && devices.size() > 1;

  // With several workers the hooks are serialised here, so front ends need no
  // locking of their own.
  std::mutex hookMutex;
  BatchHooks serial = hooks;
  if (parallel) {
    if (hooks.started)
      serial.started = [&](std::size_t i, bool last) {
        std::lock_guard<std::mutex> g(hookMutex);
        hooks.started(i, last);
      };
    if (hooks.progress)
      serial.progress = [&](std::size_t i, int32_t b) {
        std::lock_guard<std::mutex> g(hookMutex);
        hooks.progress(i, b);
      };
    if (hooks.verifying)
      serial.verifying = [&](std::size_t i) {
        std::lock_guard<std::mutex> g(hookMutex);
        hooks.verifying(i);
      };
    if (hooks.finished)
      serial.finished = [&](std::size_t i, const BatchResult& r) {
        std::lock_guard<std::mutex> g(hookMutex);
        hooks.finished(i, r);
      };
  }

  // One device's turn; false when the run cannot go on (abort set).
  auto serve = [&](std::size_t i, bool last, std::string* abort) {
    BatchDevice& d = devices[i];
    BatchResult& r = s.results[i];
    if (serial.started) serial.started(i, last);
    const auto t0 = std::chrono::steady_clock::now();
    // A device that already runs the expected revision is not contacted.
    const bool current = job.op == BatchOp::Upgrade && job.verify.expectRevision && !job.verify.force &&
                         ParseRevisionText(d.firmware) == job.verify.expectRevision;
    std::string routeError;
    const bool routed = !current && (!routes.add || routes.add(job.localIP, d.ip, d.mac, &routeError));
    HookProgress progress(serial, i);
    if (job.op == BatchOp::Upgrade) progress.SetPosition(0);
    if (routed) {
      if (d.module) d.module->BeginOperation(job.operationLimitMs);
      // An abort asked just before BeginOperation must not be lost.
      if (d.module && job.abort && job.abort->load()) d.module->AbortOperation();
      r.code = RunOperation(job, d, &progress, r, abort);
      const bool aborted = job.abort && job.abort->load();
      const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (d.module) d.module->EndOperation();
      const bool moved = !(job.op == BatchOp::SetIp && d.newAddress == d.ip);
      if (r.code == 0 && !aborted && moved && EndsInRestart(job.op) && job.watcher &&
          (job.verifyNow ? job.verifyNow() : job.verify.on)) {
        if (serial.verifying) serial.verifying(i);
        VerifyBack(job, d, r);
      }
      if (r.code != 0 && aborted) {
        r.interrupted = true;
        r.note = "interrupted";
      } else if (r.code != 0 && job.operationLimitMs > 0 && took * 1000 >= static_cast<double>(job.operationLimitMs)) {
        r.note = "gave up after the operation time limit of " + std::to_string(job.operationLimitMs / 1000) + " s";
        r.reason.clear();  // the device did answer, too slowly: not a matter of connection or password
      }
    } else if (current) {
      r.code = RESULT_OK;
      r.skipped = true;
      r.detail = "already " + RevisionText(*job.verify.expectRevision);
    } else {
      r.code = -1;  // not contacted: it could not be reached safely
      r.note = routeError;
    }
    if (job.op == BatchOp::Upgrade) r.blocks = progress.Position();
    if (routed && job.credentials) job.credentials->Finished(d, job.op, r.code);
    // The IP change moves the device: its old route is of no more use.
    if (routed && routes.remove && (parallel || job.removeRouteAfterEach || job.op == BatchOp::SetIp))
      routes.remove(d.ip);
    if (!abort->empty()) return false;
    r.ran = true;
    r.text = r.interrupted ? "Interrupted"
             : r.skipped   ? "Skipped"
             : r.code == RESULT_NOT_SEEN_BACK ? "Fail"
                                              : BatchResultText(job.op, r.code);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.finishedAt = NowLocalText();
    if (log) {
      OperationRecord rec;
      rec.nic = job.localIP;
      rec.operation = BatchOpKey(job.op);
      rec.mac = d.mac;
      rec.address = d.ip;
      rec.model = d.model;
      rec.result = r.code;
      rec.text = r.text.empty() ? "address mode not changeable" : BatchResultShown(r);
      rec.seconds = r.seconds;
      if (job.op == BatchOp::Upgrade && job.firmware && !r.skipped) {
        rec.imageSize = static_cast<int64_t>(job.firmware->image.size());
        rec.imageCrc = job.firmware->crc;
      }
      rec.verify = r.verify;
      log->Append(rec);
    }
    if (serial.finished) serial.finished(i, r);
    if (clock == &realClock && job.abort) {
      // An abort (a dialog torn down) does not wait out the pause.
      for (int32_t left = job.pauseAfterMs; left > 0 && !job.abort->load(); left -= 100)
        realClock.SleepMs(std::min<int32_t>(left, 100));
    } else {
      clock->SleepMs(job.pauseAfterMs);
    }
    return true;
  };

  // A rollout going wrong: the canaries alone first, then the rest only when
  // all of them succeeded; no device starts once too many failed.
  const std::size_t canary = std::min(job.canary, devices.size());
  std::size_t failures = 0, canariesDone = 0;
  bool canaryFailed = false;
  auto failed = [&](std::size_t i) { return s.results[i].ran && s.results[i].code != 0; };
  auto haltBefore = [&](std::size_t i) -> std::string {
    if (canary > 0 && i >= canary && canaryFailed)
      return canary == 1 ? "the first device failed" : "a device of the first " + std::to_string(canary) + " failed";
    const int limit = job.maxFailuresNow ? job.maxFailuresNow() : job.maxFailures;
    if (limit > 0 && failures >= static_cast<std::size_t>(limit))
      return std::to_string(failures) + (failures == 1 ? " device" : " devices") + " failed";
    return "";
  };

  // A run that ended early names in the log the devices it never started.
  auto logNotStarted = [&] {
    if (!log) return;
    for (std::size_t i = 0; i < devices.size(); ++i) {
      if (s.results[i].ran) continue;
      OperationRecord rec;
      rec.nic = job.localIP;
      rec.operation = BatchOpKey(job.op);
      rec.mac = devices[i].mac;
      rec.address = devices[i].ip;
      rec.model = devices[i].model;
      rec.result = -1;
      rec.text = "Not started";
      log->Append(rec);
    }
  };

  if (!parallel) {
    for (std::size_t i = 0; i < devices.size(); ++i) {
      if (std::string why = haltBefore(i); !why.empty()) {
        s.halted = why;
        break;
      }
      // The last device cannot be stopped: close the token as its turn begins.
      if (i + 1 >= closeAt && stop.Close()) {
        s.stopped = true;
        break;
      }
      if (stop.Requested()) {
        s.stopped = true;
        break;
      }
      std::string abort;
      const bool ok = serve(i, i + 1 >= closeAt, &abort);
      if (!ok) {
        s.aborted = true;
        s.abortMessage = abort;
        break;
      }
      ++s.ran;
      if (failed(i)) {
        ++failures;
        if (i < canary) canaryFailed = true;
      }
    }
    logNotStarted();
    return s;
  }

  // Parallel: each worker takes the first device in inventory order whose
  // address no other worker is serving; a device waits while its address is
  // busy, so devices at one address go one after the other in order.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<bool> taken(devices.size(), false);
  std::set<std::string> busy;
  std::size_t startedCount = 0;
  bool halt = false;
  auto worker = [&] {
    std::unique_lock<std::mutex> lk(mu);
    for (;;) {
      std::size_t pick = devices.size();
      for (;;) {
        if (halt || startedCount == devices.size()) return;
        for (std::size_t i = 0; i < devices.size(); ++i) {
          // The rest waits until every canary has ended.
          if (i >= canary && canariesDone < canary) break;
          if (!taken[i] && !busy.count(devices[i].ip)) {
            pick = i;
            break;
          }
        }
        if (pick < devices.size()) break;
        cv.wait(lk);
      }
      if (std::string why = haltBefore(pick); !why.empty()) {
        s.halted = why;
        halt = true;
        cv.notify_all();
        return;
      }
      const bool last = startedCount + 1 >= closeAt;
      if ((last && stop.Close()) || stop.Requested()) {
        s.stopped = true;
        halt = true;
        cv.notify_all();
        return;
      }
      taken[pick] = true;
      busy.insert(devices[pick].ip);
      ++startedCount;
      lk.unlock();
      std::string abort;
      const bool ok = serve(pick, last, &abort);
      lk.lock();
      busy.erase(devices[pick].ip);
      if (pick < canary) ++canariesDone;
      if (ok) {
        ++s.ran;
        if (failed(pick)) {
          ++failures;
          if (pick < canary) canaryFailed = true;
        }
      } else if (!s.aborted) {
        s.aborted = true;
        s.abortMessage = abort;
        halt = true;
      }
      cv.notify_all();
    }
  };
  const int n = std::min<int>(std::min(job.jobs, kMaxBatchJobs), static_cast<int>(devices.size()));
  std::vector<std::thread> pool;
  for (int k = 0; k < n; ++k) pool.emplace_back(worker);
  for (auto& t : pool) t.join();
  logNotStarted();
  return s;
}

namespace {
// "-12" or "+3.5": a number a spreadsheet reads as one, not a formula.
bool PlainNumber(const std::string& s) {
  std::size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  bool digits = false, point = false;
  for (; i < s.size(); ++i) {
    if (s[i] >= '0' && s[i] <= '9') digits = true;
    else if (s[i] == '.' && !point) point = true;
    else return false;
  }
  return digits;
}
}  // namespace

std::string CsvField(const std::string& text) {
  // A spreadsheet runs a cell that starts like a formula (a device's name
  // "=HYPERLINK(...)"): such a cell gets a leading quote and stays text.
  std::string s = text;
  if (!s.empty() && std::string_view("=+-@\t\r").find(s[0]) != std::string_view::npos && !PlainNumber(s))
    s.insert(s.begin(), '\'');
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::vector<std::string> ReadCsvRecord(std::string_view text, std::size_t* at, char separator) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  std::size_t i = *at;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') fields.back() += text[++i];
      else if (c == '"') quoted = false;
      else fields.back() += c;
    } else if (c == '"') {
      quoted = true;
    } else if (c == separator) {
      fields.emplace_back();
    } else if (c == '\n') {
      ++i;
      break;
    } else if (c != '\r') {
      fields.back() += c;
    }
  }
  *at = i;
  return fields;
}

std::string BatchResultsCsv(const std::string& operationColumn, const std::vector<BatchDevice>& devices,
                            const std::vector<BatchResult>& results) {
  std::string out = "#,Server Name,Model,IP Address,MAC Address,Firmware Ver.,Status," +
                    CsvField(operationColumn) + ",Finished,New IP Address,New Firmware Ver.\r\n";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const BatchDevice& d = devices[i];
    const BatchResult* r = i < results.size() ? &results[i] : nullptr;
    const bool ran = r && r->ran;
    // What the device was before its turn, and what the verifying search saw.
    const bool seen = ran && r->verify.checked;
    out += std::to_string(i + 1) + "," + CsvField(d.serverName) + "," + CsvField(d.model) + "," +
           CsvField(seen ? r->verify.addressBefore : d.ip) + "," + CsvField(d.mac) + "," +
           CsvField(seen ? r->verify.revisionBefore : d.firmware) + "," + CsvField(d.lockStatus) + "," +
           CsvField(ran ? BatchResultShown(*r) : "") + "," + CsvField(ran ? r->finishedAt : "") + "," +
           CsvField(seen ? r->verify.addressAfter : "") + "," + CsvField(seen ? r->verify.revisionAfter : "") +
           "\r\n";
  }
  return out;
}

}  // namespace orv
