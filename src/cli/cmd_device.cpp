// orvistarctl restart|reset|locate|unlock|set-ip|upgrade|export|import: the
// maintenance operations of the batch dialogs on the command line. The devices
// are found with a search first, as the window finds them; each gets its route
// before its turn; devices run one after the other; Ctrl-C acts as the Stop
// button (the device under way finishes, no further one starts).
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "batch/batch_runner.h"
#include "batch/config_text.h"
#include "batch/credentials.h"
#include "batch/firmware_file.h"
#include "batch/operations_log.h"
#include "batch/plan.h"
#include "cli/cli.h"
#include "cli/device_batch.h"
#include "cli/device_plan.h"
#include "cli/device_search.h"
#include "cli/fleet_progress.h"
#include "cli/password_prompt.h"
#include "common/safe_file.h"
#include "common/trace.h"
#include "devices/mod_nx9000.h"
#include "devices/restart_countdown.h"
#include "discovery/answer_handler.h"
#include "discovery/ip_check.h"
#include "discovery/result_format.h"
#include "discovery/udp_transport.h"
#include "host/routes.h"
#include "host/settings.h"
#include "inventory/name_tables.h"

namespace orv::cli {
namespace {
// The first Ctrl-C, SIGTERM or SIGHUP: stops the search, no further device starts.
std::atomic<bool> g_stop{false};
// The second: the devices under way are aborted.
std::atomic<bool> g_abort{false};
}  // namespace

int SearchDevices(const std::string& command, const std::string& nic, int cycles, std::vector<IONODE>* found) {
  std::fprintf(stderr, "searching on %s ...\n", nic.c_str());
  const SearchFailure failure = SearchOnInterface(
      nic, cycles, &g_stop, 30000, [](const std::string& what) { std::fprintf(stderr, "waiting: %s\n", what.c_str()); },
      found);
  if (failure) {
    std::fprintf(stderr, "orvistarctl %s: search ended early: %s\n", command.c_str(), failure.reason.c_str());
    return kExitFailed;
  }
  std::fprintf(stderr, "%zu device(s) found\n", found->size());
  return kExitOk;
}


namespace {

std::atomic<StopToken*> g_token{nullptr};
// The modules of the run, for the abort; guarded, since the run ends while
// the signal thread may be about to use them.
std::mutex g_modulesMutex;
std::vector<std::unique_ptr<TModNx9000>>* g_modules = nullptr;

// Ctrl-C, SIGTERM and SIGHUP (a closed terminal or SSH session) are taken by
// one thread with sigwait, so no socket call of a device exchange is ever
// interrupted by them. The first stops the run: the devices under way finish,
// no further device starts. The second aborts the devices under way at their
// next read or write; their entries and temporary files are removed as after
// any failure, and they are reported interrupted.
class StopSignals {
 public:
  StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &set, &old_);  // inherited by every thread made later
    // Output to a closed pipe or session fails instead of ending the run
    // with its entries still in the tables.
    std::signal(SIGPIPE, SIG_IGN);
    thread_ = std::thread([set] {
      for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (sig == SIGUSR2) return;
        if (!g_stop.exchange(true)) {
          std::fprintf(stderr, "\nstopping: devices under way finish, no further device starts "
                               "(again to abort them)\n");
        } else if (!g_abort.exchange(true)) {
          std::fprintf(stderr, "\naborting the devices under way\n");
          std::lock_guard<std::mutex> guard(g_modulesMutex);
          if (g_modules)
            for (auto& m : *g_modules) m->AbortOperation();
        }
        if (StopToken* t = g_token.load()) t->Request();
      }
    });
  }
  ~StopSignals() {
    pthread_kill(thread_.native_handle(), SIGUSR2);
    thread_.join();
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_{};
  std::thread thread_;
};

// The restart countdown of whichever device the calling worker serves: each
// device that restarts gets its own full countdown, also when several wait at
// once.
thread_local std::size_t t_device = 0;

class CliRestartCountdown : public RestartCountdown {
 public:
  explicit CliRestartCountdown(FleetProgress& progress) : progress_(progress) {}
  // Not past an abort (a second Ctrl-C).
  void Run() override {
    const std::size_t i = t_device;
    RunCountdown([&](int32_t n) { progress_.Countdown(i, n); }, g_abort);
  }

 private:
  FleetProgress& progress_;
};

// The stored search length, with a warning when it had to be capped.
int SearchRoundsWarned() {
  std::string warning;
  const int rounds = StoredSearchRounds(&warning);
  if (!warning.empty()) std::fprintf(stderr, "warning: %s\n", warning.c_str());
  return rounds;
}

using Op = BatchOp;  // the operations of the shared runner
using Options = DeviceOptions;

// The window's question before the operation; --yes answers it.
bool Confirm(const Options& o, const std::string& question) {
  if (o.yes) return true;
  if (!::isatty(STDIN_FILENO)) {
    std::fprintf(stderr, "orvistarctl %s: standard input is not a terminal: give --yes to confirm\n",
                 o.name.c_str());
    return false;
  }
  std::fprintf(stderr, "%s [y/N] ", question.c_str());
  std::fflush(stderr);
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes";
}

std::string FinishMessage(Op op) {
  switch (op) {
    case Op::Upgrade: return "'Upgrade' function has finished.";
    case Op::Import: return "Import configuration completed.";
    case Op::Export: return "Export configuration completed.";
    case Op::SetIp: return "Change IP address has finished.\n\nYou need to search for the device again.";
    default: return std::string("'") + BatchOpName(op) + "' function has finished.";
  }
}


// What a run has read and checked before any device is contacted.
struct Inputs {
  FirmwareImage firmware;
  std::vector<uint8_t> config;
  FileCredentials::Config passwords;
  AddressPlan plan;
  TerminalPrompt prompt;
};

// The files a run reads or writes, the passwords, a set-ip plan and an
// --only-failed report, and the interface: all checked before the search.
// Returns the exit status when the run must end here, -1 to go on.
// Long by choice: each check is a few lines, and their order is the order
// the user meets the problems in.
int CheckInputs(Options& o, Inputs& in) {
  const std::string& name = o.name;
  if (o.op == Op::Upgrade) {
    FirmwareCheck check = LoadFirmwareFile(o.file, in.firmware);
    if (check != FirmwareCheck::Ok) {
      std::fprintf(stderr, "'Upgrade' function  failed. The firmware file is incorrect.\n(%s: %s)\n",
                   o.file.c_str(), FirmwareCheckText(check));
      return kExitUsage;
    }
  } else if (o.op == Op::Import) {
    ConfigLoad load = LoadConfigFile(o.file, in.config);
    if (load != ConfigLoad::Ok) {
      std::fprintf(stderr, "Open 'Import' file failed.\n(%s: %s)\n", o.file.c_str(), ConfigLoadText(load));
      return kExitUsage;
    }
    if (!ConfigHasModelType(in.config))
      std::fprintf(stderr, "warning: %s has no \"MOD_TYPE=\"; the model cannot be checked\n", o.file.c_str());
  }
  std::string why;
  if (o.op == Op::Export && !(o.file.empty() ? CheckWritableFolder(o.dir, &why) : CheckReplaceable(o.file, &why))) {
    std::fprintf(stderr, "Open 'Export' file failed.\n(%s)\n", why.c_str());
    return kExitUsage;
  }
  // A report that could not be written at the end would lose the results.
  if (!o.report.empty() && !CheckReplaceable(o.report, &why)) {
    std::fprintf(stderr, "orvistarctl %s: cannot write the report: %s\n", name.c_str(), why.c_str());
    return kExitUsage;
  }
  // Passwords come from the file, the environment and the terminal, never
  // from a command line we build; a file others may read is refused.
  if (!o.passwordFile.empty()) {
    PasswordFile file;
    if (!ReadPasswordFile(o.passwordFile, &file, &why)) {
      std::fprintf(stderr, "orvistarctl %s: %s\n", name.c_str(), TerminalSafeText(why).c_str());
      return kExitUsage;
    }
    in.passwords.file = std::move(file);
    in.passwords.fileName = o.passwordFile == "-" ? "standard input" : o.passwordFile;
  }
  if (const char* env = std::getenv("ORVISTAR_PASSWORD"); env && *env) in.passwords.environment = env;
  in.passwords.given = o.password;
  // Every problem of a plan is reported, with its line, before the search.
  if (!o.plan.empty()) {
    std::vector<std::string> problems;
    if (!ReadPlanFile(o.plan, &in.plan, &problems)) {
      for (const auto& p : problems) std::fprintf(stderr, "%s\n", TerminalSafeText(p).c_str());
      std::fprintf(stderr, "orvistarctl set-ip: no device was contacted\n");
      return kExitUsage;
    }
    for (const PlanRow& r : in.plan.rows) o.changes.push_back({r.mac, r.address});
  }
  if (!o.onlyFailed.empty()) {
    if (!FailedInReport(o.onlyFailed, &o.macs, &why)) {
      std::fprintf(stderr, "orvistarctl %s: %s\n", name.c_str(), TerminalSafeText(why).c_str());
      return kExitUsage;
    }
    if (o.macs.empty()) {
      std::fprintf(stderr, "orvistarctl %s: %s lists no failed device; nothing to do\n", name.c_str(),
                   TerminalSafeText(o.onlyFailed).c_str());
      return kExitOk;
    }
  }
  if (o.askPassword && !in.prompt.Open(&why)) {
    std::fprintf(stderr, "orvistarctl %s: %s\n", name.c_str(), why.c_str());
    return kExitUsage;
  }
  if (!o.nicGiven) {
    o.nic = TrimIPText(PeekNicIP());
    if (o.nic.empty()) {
      std::fprintf(stderr, "orvistarctl %s: no usable network interface with an IPv4 address; give --nic ADDR\n",
                   name.c_str());
      return kExitFailed;
    }
  }
  for (const auto& c : o.changes) {
    if (o.op == Op::SetIp && c.address == o.nic) {
      std::fprintf(stderr, "%s=%s: The IP address is the same as the host's IP address.\n\n"
                   "Please use a different address.\n", c.mac.c_str(), c.address.c_str());
      return kExitUsage;
    }
  }
  return -1;
}

// After the plan: its refusals, the import's model check, a dry run, and the
// window's question. Returns the exit status when the run must end here, -1
// to go on.
int ConfirmPlan(const Options& o, const std::vector<IONODE>& found, const DevicePlan& plan, Inputs& in) {
  for (const auto& why : plan.refusals) std::fprintf(stderr, "%s\n", why.c_str());
  if (!plan.refusals.empty()) {
    if (o.op == Op::SetIp) std::fprintf(stderr, "orvistarctl set-ip: no device was contacted\n");
    return kExitUsage;
  }
  if (o.op == Op::Import && !plan.devices.empty()) {
    if (!ConfigModelMatches(in.config, plan.devices[0].model)) {
      std::fprintf(stderr, "Import file does not match the model type.\n");
      return kExitUsage;
    }
    const bool several = plan.devices.size() >= 2;
    if (o.updateNetwork && several) std::fprintf(stderr, "The device network setting will not update.\n");
    ApplyNetConfigRule(in.config, o.updateNetwork && !several);
  }
  std::string subnetWarning;
  if (o.op == Op::SetIp) {
    std::vector<std::string> moving;
    for (const PlannedDevice& d : plan.devices)
      if (d.newAddress != found[d.found].szIP) moving.push_back(d.newAddress);
    subnetWarning = OutsideSubnetWarning(o.nic, moving);
  }
  if (o.dryRun) {
    // What the run would do, without contacting any device.
    if (o.json) std::fputs(FormatDryRunJson(found, plan).c_str(), stdout);
    for (const PlannedDevice& d : plan.devices) {
      const IONODE& n = found[d.found];
      if (o.json) break;
      std::printf("%s  %s -> %s  %s\n", n.szMac.c_str(), n.szIP.c_str(), d.newAddress.c_str(),
                  d.newAddress == n.szIP ? "already there" : "would change");
    }
    for (const auto& mac : plan.missing)
      if (!o.json) std::printf("%s  -  not found\n", mac.c_str());
    if (!subnetWarning.empty()) std::fprintf(stderr, "warning: %s\n", subnetWarning.c_str());
    std::fprintf(stderr, "dry run: no device was contacted\n");
    return plan.missing.empty() ? kExitOk : kExitFailed;
  }
  if (!subnetWarning.empty() && o.yes) std::fprintf(stderr, "warning: %s\n", subnetWarning.c_str());
  if (plan.devices.empty()) return -1;
  std::string question;
  if (o.op == Op::Reset) question = "Do you really want to reset device to default?";
  if (o.op == Op::Import) question = "WARNING: Current IO and system settings will be overwritten.\n\nClick yes to confirm.";
  if (o.op == Op::SetIp) {
    question = "Do you want to change the IP? Click No to discard change.";
    if (!subnetWarning.empty()) question = subnetWarning + ".\n\n" + question;
  }
  if (!question.empty() && !Confirm(o, question)) {
    std::fprintf(stderr, "orvistarctl %s: not confirmed; no device was contacted\n", o.name.c_str());
    return kExitUsage;
  }
  return -1;
}

// The planned devices as modules of this run; their abort is the signal
// thread's while they exist.
class RunModules {
 public:
  RunModules(const std::vector<IONODE>& found, const DevicePlan& plan, DeviceIo& io, const Options& o) {
    TIOObjList list;
    for (const PlannedDevice& d : plan.devices) {
      const IONODE& n = found[d.found];
      auto m = std::make_unique<TModNx9000>(n.nModelIndex);
      m->pDeviceIo = &io;
      m->Init(nullptr, nullptr, nullptr);
      m->AddIO(&list, nullptr, n.szIP, n.szMac, n.szNetmask, n.szGateway, n.szLockMode, n.szRevision,
               n.szServerName);
      if (o.password) m->szPassword = *o.password;
      modules_.push_back(std::move(m));
    }
    std::lock_guard<std::mutex> guard(g_modulesMutex);
    g_modules = &modules_;
  }
  ~RunModules() {
    {
      std::lock_guard<std::mutex> guard(g_modulesMutex);
      g_modules = nullptr;
    }
    for (auto& m : modules_) m->Quit();
  }
  std::vector<std::unique_ptr<TModNx9000>>& Modules() { return modules_; }

 private:
  std::vector<std::unique_ptr<TModNx9000>> modules_;
};

// The shared runner's job for the options.
BatchJob JobOf(const Options& o) {
  BatchJob job;
  job.op = o.op;
  job.localIP = o.nic;
  job.locateValue = o.locateValue;
  job.unlockWithGiven = o.password.has_value();
  job.pauseAfterMs = (o.op == Op::Restart || o.op == Op::Reset) ? 2000 : 0;
  job.jobs = o.jobs;
  job.operationLimitMs = o.operationLimitMs >= 0 ? o.operationLimitMs : StoredOperationLimitMs();
  job.abort = &g_abort;
  // Commands that end in a restart are done when the device is seen back as asked.
  job.verify.on = !o.noVerify;
  job.verify.timeoutMs = o.verifyTimeoutMs > 0 ? o.verifyTimeoutMs : StoredVerifyTimeoutMs();
  job.verify.expectRevision = o.expectRevision;
  job.verify.force = o.force;
  job.canary = static_cast<std::size_t>(o.canary);
  job.maxFailures = o.maxFailures;
  // Each device's entries go when its turn ends.
  job.removeRouteAfterEach = true;
  return job;
}

// A finished device as the result line, the JSON and the report show it.
DeviceOutcome OutcomeOf(Op op, const BatchDevice& bd, const BatchResult& r) {
  DeviceOutcome d;
  d.mac = bd.mac;
  d.ip = bd.ip;
  d.model = bd.model;
  d.serverName = bd.serverName;
  d.ran = true;
  d.interrupted = r.interrupted;
  d.result = r.code;
  d.blocks = r.blocks;
  d.text = r.text.empty() ? "address mode not changeable" : BatchResultShown(r);
  d.reason = r.reason;
  d.passwordSource = r.passwordSource;
  d.skipped = r.skipped;
  d.detail = r.detail;
  d.verify = r.verify;
  d.finishedAt = r.finishedAt;
  d.seconds = r.seconds;
  if (op == Op::Export && r.code == 0) d.file = bd.exportPath;
  if ((op != Op::Export || r.code != 0) && !r.note.empty()) d.note = r.note;  // e.g. why it could not be reached
  if (op == Op::SetIp) {
    d.newAddress = bd.newAddress;
    d.note = "-> " + bd.newAddress;
    if (r.text != "Success" && r.text != "Fail" && r.text != "Skipped")
      d.note += r.text.empty() ? "  address mode not changeable" : "  " + r.text;
  }
  return d;
}

struct RunOutcome {
  std::vector<DeviceOutcome> outcomes;  // planned devices in order, then those not found
  BatchSummary summary;
  bool stopped = false;
};

// The run through the runner the window uses: one device after the other, or
// --jobs at a time; a result line as each device finishes.
// Long by choice: the hooks close over the run's progress display, devices
// and outcomes, which all live here.
RunOutcome Execute(const Options& o, const std::vector<IONODE>& found, const DevicePlan& plan, Inputs& in,
                   DeviceIo& io, DeviceRoutes& routes) {
  if (!plan.devices.empty() && !CanChangeRoutes())
    std::fprintf(stderr, "warning: cannot add device routes: %s\n", RouteRightsHint().c_str());
  // Routes of a run that died (and holds no lock any more) go before new ones are added.
  if (!plan.devices.empty() && CanChangeRoutes()) RemoveStaleDeviceRoutes(&g_stop);
  RunModules modules(found, plan, io, o);
  const int32_t blocksPerDevice =
      o.op == Op::Upgrade ? static_cast<int32_t>(TransferBlocks(static_cast<uint32_t>(in.firmware.image.size()))) : 0;
  FleetProgress progress(stderr, ::isatty(STDERR_FILENO) != 0, plan.devices.size(), blocksPerDevice, kTransferBlock);
  CliRestartCountdown countdown(progress);
  for (auto& m : modules.Modules()) m->pRestartCountdown = &countdown;

  BatchJob job = JobOf(o);
  DeviceWatcher watcher([nic = o.nic] { return QuietSearch(nic, 1, &g_abort); });
  job.watcher = &watcher;
  std::unique_ptr<FileCredentials> credentials;
  if (in.passwords.file || in.passwords.environment || o.askPassword) {
    if (o.askPassword) {
      in.passwords.ask = [&](const BatchDevice& d) {
        const std::string who = d.serverName.empty() ? d.mac : d.serverName + " (" + d.mac + ")";
        progress.Hold(true);
        auto answer = in.prompt.Ask("Password for " + TerminalSafeText(who) + ": ",
                                    [] { return g_stop.load() || g_abort.load(); });
        progress.Hold(false);
        return answer;
      };
    }
    credentials = std::make_unique<FileCredentials>(std::move(in.passwords));
    job.credentials = credentials.get();
  }
  if (o.op == Op::Upgrade) job.firmware = std::make_shared<const FirmwareImage>(std::move(in.firmware));
  if (o.op == Op::Import) job.config = std::make_shared<const std::vector<uint8_t>>(std::move(in.config));
  std::vector<BatchDevice> devices;
  for (std::size_t k = 0; k < plan.devices.size(); ++k) {
    TModNx9000& m = *modules.Modules()[k];
    BatchDevice d = BatchDeviceOf(m, plan.devices[k].model);
    d.newAddress = plan.devices[k].newAddress;
    if (o.op == Op::Export)
      d.exportPath = o.file.empty() ? ExportDevicePath(o.dir, plan.devices[k].model, m.szMacAddress) : o.file;
    devices.push_back(std::move(d));
  }
  BatchHooks hooks;
  hooks.started = [&](std::size_t i, bool) {
    t_device = i;
    progress.Started(i, devices[i].mac, devices[i].ip);
  };
  hooks.progress = [&](std::size_t i, int32_t pos) { progress.Blocks(i, pos); };
  // In device order for the summary and the JSON, whatever order they finish in.
  std::vector<std::optional<DeviceOutcome>> done(devices.size());
  hooks.finished = [&](std::size_t i, const BatchResult& r) {
    DeviceOutcome d = OutcomeOf(o.op, devices[i], r);
    progress.Finished(i, o.json ? std::string() : FormatDeviceLine(d), stdout);
    done[i] = std::move(d);
  };
  StopToken token;
  g_token = &token;
  if (g_stop) token.Request();
  OperationsLog log;
  RunOutcome run;
  run.summary = RunBatch(job, devices, token, hooks, &routes, nullptr, &log);
  g_token = nullptr;
  progress.Close();
  // Devices a stop kept from their turn are named too: a run that ended
  // early must not read as if it had covered them.
  std::size_t finished = 0;
  for (std::size_t i = 0; i < done.size(); ++i) {
    if (done[i]) {
      ++finished;
      run.outcomes.push_back(std::move(*done[i]));
      continue;
    }
    DeviceOutcome d;
    d.mac = devices[i].mac;
    d.ip = devices[i].ip;
    d.model = devices[i].model;
    d.serverName = devices[i].serverName;
    d.notStarted = true;
    if (!o.json) std::cout << FormatDeviceLine(d) << "\n";
    run.outcomes.push_back(std::move(d));
  }
  run.stopped = run.summary.stopped || g_abort || (g_stop && finished < devices.size() && !run.summary.aborted);
  for (auto& m : modules.Modules()) m->pRestartCountdown = nullptr;  // the countdown goes before the modules
  return run;
}

// The JSON, the report file, the finish message and the summary line; the
// exit status.
int Report(const Options& o, const DevicePlan& plan, RunOutcome& run) {
  const std::string& name = o.name;
  const bool aborted = run.summary.aborted;
  if (aborted) std::fprintf(stderr, "%s\n", run.summary.abortMessage.c_str());
  if (!run.summary.halted.empty())
    std::fprintf(stderr, "orvistarctl %s: no further device started: %s\n", name.c_str(), run.summary.halted.c_str());
  for (const auto& mac : plan.missing) {
    DeviceOutcome d;
    d.mac = mac;
    if (!o.json) std::cout << FormatDeviceLine(d) << "\n";
    run.outcomes.push_back(std::move(d));
  }
  const auto& outcomes = run.outcomes;
  int ok = 0, notStarted = 0, interrupted = 0, skipped = 0;
  for (const auto& d : outcomes) {
    ok += d.ran && d.result == 0;
    notStarted += d.notStarted;
    interrupted += d.interrupted;
    skipped += d.skipped;
  }
  if (o.json) std::cout << FormatBatchJson(name, outcomes, run.stopped || aborted);
  std::cout.flush();
  if (!o.report.empty()) {
    std::string error;
    if (!ReplaceFileContents(o.report, FormatReport(ReportFormatOf(o.report), BatchOpKey(o.op), outcomes), 0666,
                             &error)) {
      std::fprintf(stderr, "orvistarctl %s: cannot write the report %s: %s\n", name.c_str(), o.report.c_str(),
                   error.c_str());
      if (!run.stopped) return kExitFailed;
    }
  }
  if (run.stopped && o.op == Op::SetIp)
    std::fprintf(stderr, "Change IP address has stopped.\n\nYou need to search for the device again.\n");
  else if (run.stopped)
    std::fprintf(stderr, "User has stopped the '%s' procedure.\n",
                 o.op == Op::Upgrade ? "Upgrade Firmware" : BatchOpName(o.op));
  else if (!aborted)
    std::fprintf(stderr, "%s\n", FinishMessage(o.op).c_str());
  std::string extra;
  if (skipped) extra += " (" + std::to_string(skipped) + " skipped, already current)";
  if (interrupted) extra += ", " + std::to_string(interrupted) + " interrupted";
  if (notStarted) extra += ", " + std::to_string(notStarted) + " not started";
  std::fprintf(stderr, "%d of %zu device(s) succeeded%s%s\n", ok, outcomes.size(), extra.c_str(),
               run.stopped ? ", stopped" : (aborted || !run.summary.halted.empty() ? ", run ended early" : ""));
  if (plan.devices.empty() && outcomes.empty()) std::fprintf(stderr, "no device selected\n");
  if (run.stopped) return kExitStopped;
  return ok == static_cast<int>(outcomes.size()) && !aborted && !outcomes.empty() ? kExitOk : kExitFailed;
}

// parse → check the inputs → search → plan → confirm → run → report.
int Run(Op op, const std::string& name, const std::vector<std::string>& args) {
  ORV_TRACE(("orvistarctl " + name).c_str());
  Options o = ParseDeviceOptions(op, name, args);
  g_stop = false;
  g_abort = false;
  Inputs in;
  if (const int rc = CheckInputs(o, in); rc >= 0) return rc;
  if (!o.cyclesGiven) o.cycles = SearchRoundsWarned();
  DeviceIo io;  // this run's devices
  io.socketTimeoutMs = o.timeoutMs > 0 ? o.timeoutMs : ReadRegInteger(szRegKeySystem, "Socket Timeout", 5000);
  if (io.socketTimeoutMs <= 0) io.socketTimeoutMs = 5000;

  StopSignals signals;
  DeviceRoutes routes;  // what this run adds; released at the end of the run
  routes.SetWaitStop(&g_stop);
  std::vector<IONODE> found;
  if (int rc = SearchDevices(name, o.nic, o.cycles, &found); rc != kExitOk) return rc;
  routes.SetFoundDevices(FoundAddresses(found));
  if (g_stop) {
    std::fprintf(stderr, "orvistarctl %s: stopped during the search; no device was contacted\n", name.c_str());
    return kExitStopped;
  }
  const DevicePlan plan = PlanDevices(o, found, o.plan.empty() ? nullptr : &in.plan, IsClaimedAddress);
  if (const int rc = ConfirmPlan(o, found, plan, in); rc >= 0) return rc;
  RunOutcome run = Execute(o, found, plan, in, io, routes);
  routes.RemoveAllDeviceRoutes();
  return Report(o, plan, run);
}

}  // namespace

int RunDeviceCommand(BatchOp op, const std::string& name, const std::vector<std::string>& args) {
  return Run(op, name, args);
}

}  // namespace orv::cli
