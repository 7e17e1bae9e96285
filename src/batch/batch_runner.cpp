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

namespace {

// One run over the devices: the turns, in order or by several workers, and
// the rules between them (the stop, the canaries, the failure limit).
class BatchRun {
 public:
  BatchRun(const BatchJob& job, std::vector<BatchDevice>& devices, StopToken& stop, const BatchHooks& hooks,
           DeviceRoutes* routes, BatchClock* clock, OperationsLog* log)
      : job_(job), devices_(devices), stop_(stop), hooks_(hooks), serial_(hooks), routes_(routes),
        clock_(clock ? clock : &realClock_), log_(log),
        closeAt_(job.stopCloseCount ? job.stopCloseCount : devices.size()),
        parallel_(job.jobs > 1 && devices.size() > 1), canary_(std::min(job.canary, devices.size())) {
    s_.results.resize(devices.size());
  }

  BatchSummary Run() {
    ORV_TRACE("RunBatch");
    if (parallel_) {
      SerialiseHooks();
      RunParallel();
    } else {
      RunInOrder();
    }
    LogNotStarted();
    return std::move(s_);
  }

 private:
  // With several workers the hooks are serialised here, so front ends need
  // no locking of their own.
  void SerialiseHooks() {
    if (hooks_.started)
      serial_.started = [this](std::size_t i, bool last) {
        std::lock_guard<std::mutex> g(hookMutex_);
        hooks_.started(i, last);
      };
    if (hooks_.progress)
      serial_.progress = [this](std::size_t i, int32_t b) {
        std::lock_guard<std::mutex> g(hookMutex_);
        hooks_.progress(i, b);
      };
    if (hooks_.verifying)
      serial_.verifying = [this](std::size_t i) {
        std::lock_guard<std::mutex> g(hookMutex_);
        hooks_.verifying(i);
      };
    if (hooks_.finished)
      serial_.finished = [this](std::size_t i, const BatchResult& r) {
        std::lock_guard<std::mutex> g(hookMutex_);
        hooks_.finished(i, r);
      };
  }

  // The operation on a device that has its entries, and what its outcome
  // means: seen back, interrupted, or given up at the time limit.
  void Operate(std::size_t i, TProgressBar* progress, std::string* abort,
               std::chrono::steady_clock::time_point t0) {
    BatchDevice& d = devices_[i];
    BatchResult& r = s_.results[i];
    if (d.module) d.module->BeginOperation(job_.operationLimitMs);
    // An abort asked just before BeginOperation must not be lost.
    if (d.module && job_.abort && job_.abort->load()) d.module->AbortOperation();
    r.code = RunOperation(job_, d, progress, r, abort);
    const bool aborted = job_.abort && job_.abort->load();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (d.module) d.module->EndOperation();
    const bool moved = !(job_.op == BatchOp::SetIp && d.newAddress == d.ip);
    if (r.code == 0 && !aborted && moved && EndsInRestart(job_.op) && job_.watcher &&
        (job_.verifyNow ? job_.verifyNow() : job_.verify.on)) {
      if (serial_.verifying) serial_.verifying(i);
      VerifyBack(job_, d, r);
    }
    if (r.code != 0 && aborted) {
      r.interrupted = true;
      r.note = "interrupted";
    } else if (r.code != 0 && job_.operationLimitMs > 0 && took * 1000 >= static_cast<double>(job_.operationLimitMs)) {
      r.note = "gave up after the operation time limit of " + std::to_string(job_.operationLimitMs / 1000) + " s";
      r.reason.clear();  // the device did answer, too slowly: not a matter of connection or password
    }
  }

  // One device's turn; false when the run cannot go on (*abort set).
  bool Serve(std::size_t i, bool last, std::string* abort) {
    BatchDevice& d = devices_[i];
    BatchResult& r = s_.results[i];
    if (serial_.started) serial_.started(i, last);
    const auto t0 = std::chrono::steady_clock::now();
    // A device that already runs the expected revision is not contacted.
    const bool current = job_.op == BatchOp::Upgrade && job_.verify.expectRevision && !job_.verify.force &&
                         ParseRevisionText(d.firmware) == job_.verify.expectRevision;
    std::string routeError;
    const bool routed =
        !current && (!routes_ || routes_->AddDeviceRoute(job_.localIP, d.ip, d.mac, &routeError, kRouteWaitMs));
    HookProgress progress(serial_, i);
    if (job_.op == BatchOp::Upgrade) progress.SetPosition(0);
    if (routed) {
      Operate(i, &progress, abort, t0);
    } else if (current) {
      r.code = RESULT_OK;
      r.skipped = true;
      r.detail = "already " + RevisionText(*job_.verify.expectRevision);
    } else {
      r.code = -1;  // not contacted: it could not be reached safely
      r.note = routeError;
    }
    if (job_.op == BatchOp::Upgrade) r.blocks = progress.Position();
    if (routed && job_.credentials) job_.credentials->Finished(d, job_.op, r.code);
    // The IP change moves the device: its old route is of no more use.
    if (routed && routes_ && (parallel_ || job_.removeRouteAfterEach || job_.op == BatchOp::SetIp))
      routes_->RemoveDeviceRoute(d.ip);
    if (!abort->empty()) return false;
    r.ran = true;
    r.text = r.interrupted ? "Interrupted"
             : r.skipped   ? "Skipped"
             : r.code == RESULT_NOT_SEEN_BACK ? "Fail"
                                              : BatchResultText(job_.op, r.code);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.finishedAt = NowLocalText();
    Log(d, r);
    if (serial_.finished) serial_.finished(i, r);
    Pause();
    return true;
  }

  void Log(const BatchDevice& d, const BatchResult& r) {
    if (!log_) return;
    OperationRecord rec;
    rec.nic = job_.localIP;
    rec.operation = BatchOpKey(job_.op);
    rec.mac = d.mac;
    rec.address = d.ip;
    rec.model = d.model;
    rec.result = r.code;
    rec.text = r.text.empty() ? "address mode not changeable" : BatchResultShown(r);
    rec.seconds = r.seconds;
    if (job_.op == BatchOp::Upgrade && job_.firmware && !r.skipped) {
      rec.imageSize = static_cast<int64_t>(job_.firmware->image.size());
      rec.imageCrc = job_.firmware->crc;
    }
    rec.verify = r.verify;
    log_->Append(rec);
  }

  // The pause after each device; an abort (a dialog torn down) does not wait it out.
  void Pause() {
    if (clock_ == &realClock_ && job_.abort) {
      for (int32_t left = job_.pauseAfterMs; left > 0 && !job_.abort->load(); left -= 100)
        realClock_.SleepMs(std::min<int32_t>(left, 100));
    } else {
      clock_->SleepMs(job_.pauseAfterMs);
    }
  }

  // A rollout going wrong: the canaries alone first, then the rest only when
  // all of them succeeded; no device starts once too many failed.
  std::string HaltBefore(std::size_t i) const {
    if (canary_ > 0 && i >= canary_ && canaryFailed_)
      return canary_ == 1 ? "the first device failed" : "a device of the first " + std::to_string(canary_) + " failed";
    const int limit = job_.maxFailuresNow ? job_.maxFailuresNow() : job_.maxFailures;
    if (limit > 0 && failures_ >= static_cast<std::size_t>(limit))
      return std::to_string(failures_) + (failures_ == 1 ? " device" : " devices") + " failed";
    return "";
  }

  // A turn has ended with a result: it counts for the canary and failure rules.
  void Counted(std::size_t i) {
    ++s_.ran;
    if (s_.results[i].ran && s_.results[i].code != 0) {
      ++failures_;
      if (i < canary_) canaryFailed_ = true;
    }
  }

  // A run that ended early names in the log the devices it never started.
  void LogNotStarted() {
    if (!log_) return;
    for (std::size_t i = 0; i < devices_.size(); ++i) {
      if (s_.results[i].ran) continue;
      OperationRecord rec;
      rec.nic = job_.localIP;
      rec.operation = BatchOpKey(job_.op);
      rec.mac = devices_[i].mac;
      rec.address = devices_[i].ip;
      rec.model = devices_[i].model;
      rec.result = -1;
      rec.text = "Not started";
      log_->Append(rec);
    }
  }

  void RunInOrder() {
    for (std::size_t i = 0; i < devices_.size(); ++i) {
      if (std::string why = HaltBefore(i); !why.empty()) {
        s_.halted = why;
        return;
      }
      // The last device cannot be stopped: close the token as its turn begins.
      if ((i + 1 >= closeAt_ && stop_.Close()) || stop_.Requested()) {
        s_.stopped = true;
        return;
      }
      std::string abort;
      if (!Serve(i, i + 1 >= closeAt_, &abort)) {
        s_.aborted = true;
        s_.abortMessage = abort;
        return;
      }
      Counted(i);
    }
  }

  // Parallel: each worker takes the first device in inventory order whose
  // address no other worker is serving; a device waits while its address is
  // busy, so devices at one address go one after the other in order.
  void RunParallel() {
    taken_.assign(devices_.size(), false);
    const int n = std::min<int>(std::min(job_.jobs, kMaxBatchJobs), static_cast<int>(devices_.size()));
    std::vector<std::thread> pool;
    for (int k = 0; k < n; ++k) pool.emplace_back([this] { Worker(); });
    for (auto& t : pool) t.join();
  }

  // The next device a worker may start (devices_.size(): none yet); mu_ held.
  std::size_t NextFree() const {
    for (std::size_t i = 0; i < devices_.size(); ++i) {
      if (i >= canary_ && canariesDone_ < canary_) break;  // the rest waits for every canary
      if (!taken_[i] && !busy_.count(devices_[i].ip)) return i;
    }
    return devices_.size();
  }

  void Worker() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      std::size_t pick = devices_.size();
      for (;;) {
        if (halt_ || startedCount_ == devices_.size()) return;
        if ((pick = NextFree()) < devices_.size()) break;
        cv_.wait(lk);
      }
      if (std::string why = HaltBefore(pick); !why.empty()) {
        s_.halted = why;
        halt_ = true;
        cv_.notify_all();
        return;
      }
      const bool last = startedCount_ + 1 >= closeAt_;
      if ((last && stop_.Close()) || stop_.Requested()) {
        s_.stopped = true;
        halt_ = true;
        cv_.notify_all();
        return;
      }
      taken_[pick] = true;
      busy_.insert(devices_[pick].ip);
      ++startedCount_;
      lk.unlock();
      std::string abort;
      const bool ok = Serve(pick, last, &abort);
      lk.lock();
      busy_.erase(devices_[pick].ip);
      if (pick < canary_) ++canariesDone_;
      if (ok) {
        Counted(pick);
      } else if (!s_.aborted) {
        s_.aborted = true;
        s_.abortMessage = abort;
        halt_ = true;
      }
      cv_.notify_all();
    }
  }

  const BatchJob& job_;
  std::vector<BatchDevice>& devices_;
  StopToken& stop_;
  const BatchHooks& hooks_;
  BatchHooks serial_;
  std::mutex hookMutex_;
  DeviceRoutes* routes_;
  BatchClock realClock_;
  BatchClock* clock_;
  OperationsLog* log_;
  BatchSummary s_;
  const std::size_t closeAt_;
  const bool parallel_;
  const std::size_t canary_;
  // The rules between turns, and the parallel workers' shared state (mu_).
  std::size_t failures_ = 0, canariesDone_ = 0;
  bool canaryFailed_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<bool> taken_;
  std::set<std::string> busy_;
  std::size_t startedCount_ = 0;
  bool halt_ = false;
};

}  // namespace

BatchSummary RunBatch(const BatchJob& job, std::vector<BatchDevice>& devices, StopToken& stop,
                      const BatchHooks& hooks, DeviceRoutes* routes, BatchClock* clock, OperationsLog* log) {
  return BatchRun(job, devices, stop, hooks, routes, clock, log).Run();
}

}  // namespace orv
