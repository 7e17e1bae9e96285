// orvistarctl restart|reset|locate|unlock|set-ip|upgrade|export|import: the
// maintenance operations of the batch dialogs on the command line. The devices
// are found with a search first, as the window finds them; each gets its route
// before its turn; devices run one after the other; Ctrl-C acts as the Stop
// button (the device under way finishes, no further one starts).
#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <mutex>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "batch/address_rules.h"
#include "batch/batch_runner.h"
#include "batch/config_text.h"
#include "batch/credentials.h"
#include "batch/firmware_file.h"
#include "batch/operations_log.h"
#include "batch/plan.h"
#include "cli/cli.h"
#include "cli/device_batch.h"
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
#include "discovery/search_engine.h"
#include "discovery/udp_transport.h"
#include "host/interfaces.h"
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

struct Options {
  Op op{};
  std::string name;
  std::vector<std::string> macs;  // normalised
  bool all = false;
  std::optional<std::string> password;
  std::string nic;
  bool nicGiven = false;
  int cycles = 0;
  bool cyclesGiven = false;
  int timeoutMs = 0;
  int64_t operationLimitMs = -1;  // -1: the "Operation Timeout" setting
  bool json = false;
  bool yes = false;
  uint16_t locateValue = 0x0100;
  std::vector<AddressChange> changes;
  std::string file;   // upgrade/import file, export --file
  std::string dir;    // export --dir
  bool updateNetwork = false;
  int jobs = 1;
  std::string report;  // --report FILE (.csv or .json)
  std::string passwordFile;  // --password-file FILE ("-": standard input)
  bool askPassword = false;
  bool noVerify = false;
  int64_t verifyTimeoutMs = -1;  // -1: the "Verify Timeout" setting
  std::optional<uint16_t> expectRevision;
  bool force = false;
  std::string onlyFailed;  // --only-failed REPORT
  int canary = 0;
  int maxFailures = 0;
  std::string plan;  // set-ip --plan FILE
  bool dryRun = false;
};

int ParseInt(const std::string& text, const std::string& what, long lo, long hi) {
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 0);
  if (text.empty() || *end != '\0' || errno == ERANGE || v < lo || v > hi)
    throw UsageError(what + " needs a number from " + std::to_string(lo) + " to " + std::to_string(hi) +
                     ", not '" + text + "'");
  return static_cast<int>(v);
}


Options Parse(Op op, const std::string& name, const std::vector<std::string>& args) {
  Options o;
  o.op = op;
  o.name = name;
  CLI::App app{"orvistarctl " + name};
  app.set_help_flag();  // --help is answered before the command runs
  app.allow_extras();   // unknown options are reported below, in our words
  app.positionals_at_end(false);
  std::vector<std::string> macTexts, positional;
  std::string password, nic, cycles, timeout, value, jobs, opTimeout, verifyTimeout, expect, canary, maxFailures;
  // One value per occurrence, so that "--mac A --mac B" and "--mac=A" read alike.
  auto value_option = [&](const char* flag, auto& target) {
    auto* opt = app.add_option(flag, target);
    opt->allow_extra_args(false);
    return opt;
  };
  value_option("--mac", macTexts);
  value_option("--password", password);
  value_option("--nic", nic);
  value_option("--cycles", cycles);
  value_option("--timeout", timeout);
  value_option("--operation-timeout", opTimeout);
  value_option("--jobs", jobs);
  value_option("--report", o.report);
  value_option("--password-file", o.passwordFile);
  app.add_flag("--ask-password", o.askPassword);
  const bool restarts = op == Op::Restart || op == Op::Reset || op == Op::Upgrade || op == Op::Import || op == Op::SetIp;
  if (restarts) {
    app.add_flag("--no-verify", o.noVerify);
    value_option("--verify-timeout", verifyTimeout);
  }
  if (op == Op::Upgrade) {
    value_option("--expect-revision", expect);
    app.add_flag("--force", o.force);
  }
  if (op != Op::SetIp) value_option("--only-failed", o.onlyFailed);
  if (op == Op::SetIp) {
    value_option("--plan", o.plan);
    app.add_flag("--dry-run", o.dryRun);
  }
  value_option("--canary", canary);
  value_option("--max-failures", maxFailures);
  if (op == Op::Locate) value_option("--value", value);
  if (op == Op::Export) {
    value_option("--dir", o.dir);
    value_option("--file", o.file);
  }
  app.add_flag("--all", o.all);
  app.add_flag("--json", o.json);
  app.add_flag("--yes,-y", o.yes);
  if (op == Op::Import) app.add_flag("--update-network", o.updateNetwork);
  app.add_option("arguments", positional);
  std::set<std::string> valueFlags = {"--mac", "--password", "--nic", "--cycles", "--timeout", "--operation-timeout",
                                      "--jobs",
                                      "--report", "--password-file", "--verify-timeout",
                                      "--expect-revision", "--only-failed", "--canary", "--max-failures", "--plan", "--value", "--dir", "--file"};
  if (!args.empty() && valueFlags.count(args.back()) && app.get_option_no_throw(args.back()))
    throw UsageError("option " + args.back() + " needs a value");
  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 reads from the back
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    throw UsageError(e.what());
  }
  auto given = [&](const char* flag) {
    const CLI::Option* opt = app.get_option_no_throw(flag);
    return opt && opt->count() > 0;
  };
  for (const auto& extra : app.remaining()) {
    if (!extra.empty() && extra[0] == '-') throw UsageError("unknown option '" + extra + "'");
    positional.push_back(extra);
  }
  for (const auto& v : macTexts) {
    auto mac = NormalizeMacText(v);
    if (!mac) throw UsageError("'" + v + "' is not a MAC address (e.g. 00-0A-1B-2C-3D-4E)");
    o.macs.push_back(*mac);
  }
  if (given("--password")) o.password = password;
  if (given("--password-file") && o.passwordFile.empty()) throw UsageError("--password-file needs a file name");
  if (given("--nic")) {
    o.nic = TrimIPText(nic);
    o.nicGiven = true;
    if (!ParseIPText(o.nic)) throw UsageError("--nic '" + nic + "' is not an IPv4 address");
  }
  if (given("--cycles")) {
    o.cycles = ParseInt(cycles, "--cycles", 1, 100000);
    o.cyclesGiven = true;
  }
  if (given("--timeout")) o.timeoutMs = ParseInt(timeout, "--timeout", 1, 600000);
  if (given("--operation-timeout"))
    o.operationLimitMs = static_cast<int64_t>(ParseInt(opTimeout, "--operation-timeout", 0, 86400)) * 1000;
  if (given("--jobs")) o.jobs = ParseInt(jobs, "--jobs", 1, kMaxBatchJobs);
  if (given("--verify-timeout"))
    o.verifyTimeoutMs = static_cast<int64_t>(ParseInt(verifyTimeout, "--verify-timeout", 1, 86400)) * 1000;
  if (given("--expect-revision")) {
    o.expectRevision = ParseRevisionText(expect);
    if (!o.expectRevision)
      throw UsageError("--expect-revision '" + expect + "' is not a firmware revision (e.g. 3.1.4 or 3.1)");
  }
  if (o.force && !o.expectRevision) throw UsageError("--force needs --expect-revision");
  if (given("--canary")) o.canary = ParseInt(canary, "--canary", 1, 1000000);
  if (given("--max-failures")) o.maxFailures = ParseInt(maxFailures, "--max-failures", 1, 1000000);
  if (given("--only-failed") && o.onlyFailed.empty()) throw UsageError("--only-failed needs a report file");
  if (given("--value")) o.locateValue = static_cast<uint16_t>(ParseInt(value, "--value", 0, 0xFFFF));
  if (given("--report") && ReportFormatOf(o.report).empty())
    throw UsageError("--report '" + o.report + "' needs a name ending in .csv or .json");

  if (op == Op::SetIp) {
    if (o.all || !o.macs.empty()) throw UsageError("set-ip takes its devices from MAC=ADDR or --plan, not --mac/--all");
    if (given("--plan")) {
      if (o.plan.empty()) throw UsageError("--plan needs a file name");
      if (!positional.empty()) throw UsageError("set-ip takes MAC=ADDR or --plan, not both");
      return o;
    }
    if (positional.empty()) throw UsageError("set-ip needs at least one MAC=ADDR, or --plan FILE");
    std::set<std::string> seen;
    for (const auto& p : positional) {
      AddressChange c = ParseAddressChange(p);
      if (const int code = CheckIPAddress(c.address); code == kNotADeviceAddress)
        throw UsageError(c.mac + "=" + c.address + ": " + IPAddressRefusal(code));
      else if (code != 0)
        throw UsageError(c.mac + "=" + c.address + ": " + IPAddressRefusal(code) + " (code " + std::to_string(code) + ")");
      if (!seen.insert(c.mac).second) throw UsageError(c.mac + " is given twice");
      o.changes.push_back(c);
    }
    return o;
  }
  if (op == Op::Upgrade || op == Op::Import) {
    if (positional.size() != 1) throw UsageError(name + " needs exactly one FILE");
    o.file = positional[0];
  } else if (!positional.empty()) {
    throw UsageError("unexpected argument '" + positional[0] + "'");
  }
  if (op == Op::Export && o.dir.empty() == o.file.empty())
    throw UsageError("export needs --dir DIR (one file per device) or --file FILE (one device)");
  if (o.dryRun && op != Op::SetIp) throw UsageError("--dry-run is for set-ip");
  if ((o.all ? 1 : 0) + (o.macs.empty() ? 0 : 1) + (o.onlyFailed.empty() ? 0 : 1) != 1)
    throw UsageError("give the devices with --mac MAC (repeatable), --all or --only-failed REPORT");
  return o;
}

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


struct Row {
  TModNx9000* module;
  std::string model;
};

int Run(Op op, const std::string& name, const std::vector<std::string>& args) {
  ORV_TRACE(("orvistarctl " + name).c_str());
  Options o = Parse(op, name, args);
  g_stop = false;
  g_abort = false;

  // Files are checked before any device is contacted.
  FirmwareImage firmware;
  std::vector<uint8_t> config;
  if (op == Op::Upgrade) {
    FirmwareCheck check = LoadFirmwareFile(o.file, firmware);
    if (check != FirmwareCheck::Ok) {
      std::fprintf(stderr, "'Upgrade' function  failed. The firmware file is incorrect.\n(%s: %s)\n",
                   o.file.c_str(), FirmwareCheckText(check));
      return kExitUsage;
    }
  } else if (op == Op::Import) {
    ConfigLoad load = LoadConfigFile(o.file, config);
    if (load != ConfigLoad::Ok) {
      std::fprintf(stderr, "Open 'Import' file failed.\n(%s: %s)\n", o.file.c_str(), ConfigLoadText(load));
      return kExitUsage;
    }
    if (!ConfigHasModelType(config))
      std::fprintf(stderr, "warning: %s has no \"MOD_TYPE=\"; the model cannot be checked\n", o.file.c_str());
  }

  if (op == Op::Export) {
    // Where the files go is checked before any device is contacted.
    std::string why;
    if (!(o.file.empty() ? CheckWritableFolder(o.dir, &why) : CheckReplaceable(o.file, &why))) {
      std::fprintf(stderr, "Open 'Export' file failed.\n(%s)\n", why.c_str());
      return kExitUsage;
    }
  }
  if (!o.report.empty()) {
    // A report that could not be written at the end would lose the results.
    std::string why;
    if (!CheckReplaceable(o.report, &why)) {
      std::fprintf(stderr, "orvistarctl %s: cannot write the report: %s\n", name.c_str(), why.c_str());
      return kExitUsage;
    }
  }
  // Passwords come from the file, the environment and the terminal, never
  // from a command line we build; a file others may read is refused before
  // any device is contacted.
  FileCredentials::Config passwords;
  if (!o.passwordFile.empty()) {
    PasswordFile file;
    std::string why;
    if (!ReadPasswordFile(o.passwordFile, &file, &why)) {
      std::fprintf(stderr, "orvistarctl %s: %s\n", name.c_str(), TerminalSafeText(why).c_str());
      return kExitUsage;
    }
    passwords.file = std::move(file);
    passwords.fileName = o.passwordFile == "-" ? "standard input" : o.passwordFile;
  }
  if (const char* env = std::getenv("ORVISTAR_PASSWORD"); env && *env) passwords.environment = env;
  passwords.given = o.password;
  // Every problem of a plan is reported, with its line, before the search.
  AddressPlan plan;
  if (!o.plan.empty()) {
    std::vector<std::string> problems;
    if (!ReadPlanFile(o.plan, &plan, &problems)) {
      for (const auto& p : problems) std::fprintf(stderr, "%s\n", TerminalSafeText(p).c_str());
      std::fprintf(stderr, "orvistarctl set-ip: no device was contacted\n");
      return kExitUsage;
    }
    for (const PlanRow& r : plan.rows) o.changes.push_back({r.mac, r.address});
  }
  if (!o.onlyFailed.empty()) {
    std::string why;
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
  TerminalPrompt prompt;
  if (o.askPassword) {
    std::string why;
    if (!prompt.Open(&why)) {
      std::fprintf(stderr, "orvistarctl %s: %s\n", name.c_str(), why.c_str());
      return kExitUsage;
    }
  }
  if (!o.nicGiven) {
    o.nic = TrimIPText(PeekNicIP());
    if (o.nic.empty()) {
      std::fprintf(stderr, "orvistarctl %s: no usable network interface with an IPv4 address; give --nic ADDR\n",
                   name.c_str());
      return kExitFailed;
    }
  }
  if (op == Op::SetIp) {
    for (const auto& c : o.changes) {
      if (c.address == o.nic) {
        std::fprintf(stderr, "%s=%s: The IP address is the same as the host's IP address.\n\n"
                     "Please use a different address.\n", c.mac.c_str(), c.address.c_str());
        return kExitUsage;
      }
    }
  }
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

  // The inventory: one module per device found, in search order.
  std::vector<std::unique_ptr<TModNx9000>> modules;
  TIOObjList list;
  for (const IONODE& n : found) {
    auto m = std::make_unique<TModNx9000>(n.nModelIndex);
    m->pDeviceIo = &io;
    m->Init(nullptr, nullptr, nullptr);
    m->AddIO(&list, nullptr, n.szIP, n.szMac, n.szNetmask, n.szGateway, n.szLockMode, n.szRevision,
             n.szServerName);
    if (o.password) m->szPassword = *o.password;
    modules.push_back(std::move(m));
  }
  struct QuitModules {
    std::vector<std::unique_ptr<TModNx9000>>& m;
    explicit QuitModules(std::vector<std::unique_ptr<TModNx9000>>& modules) : m(modules) {
      std::lock_guard<std::mutex> guard(g_modulesMutex);
      g_modules = &m;
    }
    ~QuitModules() {
      {
        std::lock_guard<std::mutex> guard(g_modulesMutex);
        g_modules = nullptr;
      }
      for (auto& x : m) x->Quit();
    }
  } quitModules{modules};

  // Selected devices in inventory order; selections that match nothing are reported.
  std::vector<std::string> wanted;
  std::map<std::string, std::string> newAddress;
  if (op == Op::SetIp) {
    for (const auto& c : o.changes) {
      wanted.push_back(c.mac);
      newAddress[c.mac] = c.address;
    }
  } else {
    wanted = o.macs;
  }
  std::vector<Row> rows;
  std::set<std::string> matched;
  for (auto& m : modules) {
    bool take = o.all;
    for (const auto& w : wanted) take = take || m->szMacAddress == w;
    if (!take) continue;
    matched.insert(m->szMacAddress);
    rows.push_back({m.get(), ModelNameOf(m->nModuleID)});
  }
  std::vector<DeviceOutcome> missing;
  for (const auto& w : wanted) {
    if (matched.count(w)) continue;
    DeviceOutcome d;
    d.mac = w;
    missing.push_back(d);
  }

  // What the window checks before it opens the dialog.
  if ((op == Op::Upgrade || op == Op::Import) && !rows.empty()) {
    for (const auto& r : rows) {
      if (r.model != rows[0].model) {
        std::fprintf(stderr, "orvistarctl %s: the selected devices are not all of one model (%s, %s)\n",
                     name.c_str(), rows[0].model.c_str(), r.model.c_str());
        return kExitUsage;
      }
    }
  }
  if (op == Op::SetIp && !o.plan.empty()) {
    const auto conflicts = PlanConflicts(plan, FoundAddresses(found), IsClaimedAddress);
    for (const auto& why : conflicts)
      std::fprintf(stderr, "%s: %s\n", TerminalSafeText(o.plan).c_str(), TerminalSafeText(why).c_str());
    if (!conflicts.empty()) {
      std::fprintf(stderr, "orvistarctl set-ip: no device was contacted\n");
      return kExitUsage;
    }
  }
  if (op == Op::SetIp) {
    // What would break the LAN is refused before any device is contacted.
    std::vector<NewAddress> changes;
    for (const auto& c : o.changes) changes.push_back({c.mac, c.address});
    const auto refused = RefusedNewAddresses(changes, FoundAddresses(found), IsClaimedAddress);
    for (const auto& why : refused) std::fprintf(stderr, "%s\n", TerminalSafeText(why).c_str());
    if (!refused.empty()) {
      std::fprintf(stderr, "orvistarctl set-ip: no device was contacted\n");
      return kExitUsage;
    }
  }
  if (op == Op::Export && !o.file.empty() && rows.size() > 1) {
    std::fprintf(stderr, "orvistarctl export: --file takes one device, %zu are selected; use --dir\n", rows.size());
    return kExitUsage;
  }
  bool updateNetwork = false;
  if (op == Op::Import && !rows.empty()) {
    if (!ConfigModelMatches(config, rows[0].model)) {
      std::fprintf(stderr, "Import file does not match the model type.\n");
      return kExitUsage;
    }
    updateNetwork = o.updateNetwork && rows.size() < 2;
    if (o.updateNetwork && rows.size() >= 2) std::fprintf(stderr, "The device network setting will not update.\n");
    ApplyNetConfigRule(config, updateNetwork);
  }
  std::string subnetWarning;
  if (op == Op::SetIp) {
    std::vector<std::string> moving;
    for (const Row& r : rows)
      if (newAddress[r.module->szMacAddress] != r.module->szConnection) moving.push_back(newAddress[r.module->szMacAddress]);
    subnetWarning = OutsideSubnetWarning(o.nic, moving);
  }
  if (o.dryRun) {
    // What the run would do, without contacting any device.
    for (const Row& r : rows) {
      const std::string& to = newAddress[r.module->szMacAddress];
      std::printf("%s  %s -> %s  %s\n", r.module->szMacAddress.c_str(), r.module->szConnection.c_str(), to.c_str(),
                  to == r.module->szConnection ? "already there" : "would change");
    }
    for (const auto& d : missing) std::printf("%s  -  not found\n", d.mac.c_str());
    if (!subnetWarning.empty()) std::fprintf(stderr, "warning: %s\n", subnetWarning.c_str());
    std::fprintf(stderr, "dry run: no device was contacted\n");
    return missing.empty() ? kExitOk : kExitFailed;
  }
  if (!subnetWarning.empty() && o.yes) std::fprintf(stderr, "warning: %s\n", subnetWarning.c_str());
  if (!rows.empty()) {
    std::string question;
    if (op == Op::Reset) question = "Do you really want to reset device to default?";
    if (op == Op::Import) question = "WARNING: Current IO and system settings will be overwritten.\n\nClick yes to confirm.";
    if (op == Op::SetIp) {
      question = "Do you want to change the IP? Click No to discard change.";
      if (!subnetWarning.empty()) question = subnetWarning + ".\n\n" + question;
    }
    if (!question.empty() && !Confirm(o, question)) {
      std::fprintf(stderr, "orvistarctl %s: not confirmed; no device was contacted\n", name.c_str());
      return kExitUsage;
    }
  }
  if (!rows.empty() && !CanChangeRoutes())
    std::fprintf(stderr, "warning: cannot add device routes: %s\n", RouteRightsHint().c_str());
  // Routes of a run that died (and holds no lock any more) go before new ones are added.
  if (!rows.empty() && CanChangeRoutes()) RemoveStaleDeviceRoutes(&g_stop);

  const int32_t blocksPerDevice =
      op == Op::Upgrade ? static_cast<int32_t>(TransferBlocks(static_cast<uint32_t>(firmware.image.size()))) : 0;
  FleetProgress progress(stderr, ::isatty(STDERR_FILENO) != 0, rows.size(), blocksPerDevice, kTransferBlock);
  CliRestartCountdown wait(progress);
  for (auto& m : modules) m->pRestartCountdown = &wait;

  // The run, through the runner the window uses: one device after the other,
  // or --jobs at a time.
  BatchJob job;
  job.op = op;
  job.localIP = o.nic;
  job.locateValue = o.locateValue;
  job.unlockWithGiven = o.password.has_value();
  job.pauseAfterMs = (op == Op::Restart || op == Op::Reset) ? 2000 : 0;
  job.jobs = o.jobs;
  job.operationLimitMs = o.operationLimitMs >= 0 ? o.operationLimitMs : StoredOperationLimitMs();
  job.abort = &g_abort;
  // Commands that end in a restart are done when the device is seen back as
  // asked; one searcher serves every device under way.
  job.verify.on = !o.noVerify;
  job.verify.timeoutMs = o.verifyTimeoutMs > 0 ? o.verifyTimeoutMs : StoredVerifyTimeoutMs();
  job.verify.expectRevision = o.expectRevision;
  job.verify.force = o.force;
  DeviceWatcher watcher([nic = o.nic] { return QuietSearch(nic, 1, &g_abort); });
  job.watcher = &watcher;
  job.canary = static_cast<std::size_t>(o.canary);
  job.maxFailures = o.maxFailures;
  std::unique_ptr<FileCredentials> credentials;
  if (passwords.file || passwords.environment || o.askPassword) {
    if (o.askPassword) {
      passwords.ask = [&](const BatchDevice& d) {
        const std::string who = d.serverName.empty() ? d.mac : d.serverName + " (" + d.mac + ")";
        progress.Hold(true);
        auto answer = prompt.Ask("Password for " + TerminalSafeText(who) + ": ",
                                 [] { return g_stop.load() || g_abort.load(); });
        progress.Hold(false);
        return answer;
      };
    }
    credentials = std::make_unique<FileCredentials>(std::move(passwords));
    job.credentials = credentials.get();
  }
  // Each device's entries go when its turn ends.
  job.removeRouteAfterEach = true;
  if (op == Op::Upgrade) job.firmware = std::make_shared<const FirmwareImage>(std::move(firmware));
  if (op == Op::Import) job.config = std::make_shared<const std::vector<uint8_t>>(std::move(config));
  std::vector<BatchDevice> devices;
  for (const Row& row : rows) {
    TModNx9000& m = *row.module;
    BatchDevice d = BatchDeviceOf(m, row.model);
    if (op == Op::SetIp) d.newAddress = newAddress[m.szMacAddress];
    if (op == Op::Export)
      d.exportPath = o.file.empty() ? ExportDevicePath(o.dir, row.model, m.szMacAddress) : o.file;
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
    const BatchDevice& bd = devices[i];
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
      d.note = "-> " + bd.newAddress;
      if (r.text != "Success" && r.text != "Fail" && r.text != "Skipped")
        d.note += r.text.empty() ? "  address mode not changeable" : "  " + r.text;
    }
    // A result line as each device finishes.
    progress.Finished(i, o.json ? std::string() : FormatDeviceLine(d), stdout);
    done[i] = std::move(d);
  };
  StopToken token;
  g_token = &token;
  if (g_stop) token.Request();
  OperationsLog log;
  BatchSummary summary = RunBatch(job, devices, token, hooks, BatchRoutes::Of(routes), nullptr, &log);
  g_token = nullptr;
  progress.Close();
  // Devices a stop kept from their turn are named too: a run that ended
  // early must not read as if it had covered them.
  std::vector<DeviceOutcome> outcomes;
  for (std::size_t i = 0; i < done.size(); ++i) {
    if (done[i]) {
      outcomes.push_back(std::move(*done[i]));
      continue;
    }
    DeviceOutcome d;
    d.mac = devices[i].mac;
    d.ip = devices[i].ip;
    d.model = devices[i].model;
    d.serverName = devices[i].serverName;
    d.notStarted = true;
    if (!o.json) std::cout << FormatDeviceLine(d) << "\n";
    outcomes.push_back(std::move(d));
  }
  std::size_t finished = 0;
  for (const auto& d : outcomes) finished += d.ran;
  const bool stopped = summary.stopped || g_abort || (g_stop && finished < rows.size() && !summary.aborted);
  const bool aborted = summary.aborted;
  if (aborted) std::fprintf(stderr, "%s\n", summary.abortMessage.c_str());
  if (!summary.halted.empty())
    std::fprintf(stderr, "orvistarctl %s: no further device started: %s\n", name.c_str(), summary.halted.c_str());
  for (auto& m : modules) m->pRestartCountdown = nullptr;  // the countdown goes before the modules
  routes.RemoveAllDeviceRoutes();

  for (auto& d : missing) {
    if (!o.json) std::cout << FormatDeviceLine(d) << "\n";
    outcomes.push_back(std::move(d));
  }
  int ok = 0, notStarted = 0, interrupted = 0, skipped = 0;
  for (const auto& d : outcomes) {
    ok += d.ran && d.result == 0;
    notStarted += d.notStarted;
    interrupted += d.interrupted;
    skipped += d.skipped;
  }
  if (o.json) std::cout << FormatBatchJson(name, outcomes, stopped || aborted);
  std::cout.flush();
  if (!o.report.empty()) {
    std::string error;
    if (!ReplaceFileContents(o.report, FormatReport(ReportFormatOf(o.report), BatchOpKey(op), outcomes), 0666,
                             &error)) {
      std::fprintf(stderr, "orvistarctl %s: cannot write the report %s: %s\n", name.c_str(), o.report.c_str(),
                   error.c_str());
      if (!stopped) return kExitFailed;
    }
  }

  if (stopped && op == Op::SetIp)
    std::fprintf(stderr, "Change IP address has stopped.\n\nYou need to search for the device again.\n");
  else if (stopped)
    std::fprintf(stderr, "User has stopped the '%s' procedure.\n",
                 op == Op::Upgrade ? "Upgrade Firmware" : BatchOpName(op));
  else if (!aborted)
    std::fprintf(stderr, "%s\n", FinishMessage(op).c_str());
  std::string extra;
  if (skipped) extra += " (" + std::to_string(skipped) + " skipped, already current)";
  if (interrupted) extra += ", " + std::to_string(interrupted) + " interrupted";
  if (notStarted) extra += ", " + std::to_string(notStarted) + " not started";
  std::fprintf(stderr, "%d of %zu device(s) succeeded%s%s\n", ok, outcomes.size(), extra.c_str(),
               stopped ? ", stopped" : (aborted || !summary.halted.empty() ? ", run ended early" : ""));
  if (rows.empty() && outcomes.empty()) std::fprintf(stderr, "no device selected\n");
  if (stopped) return kExitStopped;
  return ok == static_cast<int>(outcomes.size()) && !aborted && !outcomes.empty() ? kExitOk : kExitFailed;
}

const char kCommon[] =
    "Devices (found with a search on the interface first, as the window finds them):\n"
    "  --mac MAC             a device by its MAC address (repeatable; 00-0A-1B-2C-3D-4E,\n"
    "                        00:0a:1b:2c:3d:4e or 000a1b2c3d4e)\n"
    "  --all                 every device the search finds\n"
    "Options:\n"
    "  --password-file FILE  passwords to try: lines MAC,PASSWORD (a device's own) and\n"
    "                        lines with a password alone (tried in order after the\n"
    "                        default, for devices without a line); # comments. FILE\n"
    "                        must be mode 600 or stricter; - reads standard input\n"
    "  --ask-password        ask on the terminal for each device that refuses\n"
    "  --password PW         device password instead of the default; the process list\n"
    "                        shows it to every user: prefer --password-file\n"
    "  --nic ADDR            host interface to search on and route through\n"
    "                        (default: the \"NIC_IP\" setting)\n"
    "  --cycles T            search length in one-second rounds (default: \"Search_Timeout\")\n"
    "  --timeout MS          connect and restart time limit (default: \"Socket Timeout\")\n"
    "  --operation-timeout S longest one device's operation may take, 0 for no limit\n"
    "                        (default: \"Operation Timeout\", 1800 s)\n"
    "  --json                print the results as JSON on stdout\n"
    "  --jobs N              serve up to N devices at once (1-64, default 1); devices\n"
    "                        that share an address still go one after the other\n"
    "  --report FILE         write the per-device results to FILE (.csv or .json)\n"
    "  --only-failed REPORT  the devices whose result in REPORT (from --report) was\n"
    "                        not a success, instead of --mac/--all\n"
    "  --canary N            run the first N devices alone; the rest only when all N\n"
    "                        succeeded\n"
    "  --max-failures N      start no further device once N devices failed\n"
    "  --no-verify           (restart, reset, upgrade, import, set-ip) take the device's\n"
    "                        acknowledgement as success instead of seeing it back\n"
    "  --verify-timeout S    how long a restarting device is looked for with the search\n"
    "                        (default: \"Verify Timeout\", 90 s)\n"
    "\n"
    "Prints one line per device as it finishes: MAC, address, \"Success\" or \"Fail\"\n"
    "and the numeric result (a failed login says \"password refused\" or \"no\n"
    "connection\"; a password other than the default names where it came from, never\n"
    "itself); progress, the restart countdown of each device and a summary go to stderr.\n"
    "ORVISTAR_PASSWORD in the environment is tried for every device after its own line.\n"
    "Each device gets a host route (and static ARP entry) for its turn, removed when\n"
    "the turn ends. Every device operation is added to the\n"
    "operations log (see `orvistarctl log`).\n"
    "A command that ends in a restart succeeds when the search sees the device back\n"
    "as asked: \"Success (back after 23 s)\", \"Success (verified at ADDR)\" or, for an\n"
    "upgrade, \"Success (verified 3.1.4)\"; else \"Fail (not back within 90 s)\" and the\n"
    "like, result 80. Devices a --canary or --max-failures kept from their turn are\n"
    "reported \"Not started\" (exit 1).\n"
    "Ctrl-C (or SIGTERM, SIGHUP) starts no further device and waits for those under\n"
    "way; a second one aborts them (reported \"Interrupted\"). Devices a stop kept\n"
    "from their turn are reported \"Not started\".\n"
    "Exit status: 0 every device succeeded, 1 some device failed or was not found,\n"
    "2 bad arguments or input (nothing contacted), 3 stopped.\n";

std::string Help(const std::string& usage, const std::string& what) {
  return "Usage: orvistarctl " + usage + "\n\n" + what + "\n\n" + kCommon;
}

CliCommand regRestart{{"restart", "restart devices",
                       Help("restart (--mac MAC... | --all) [OPTIONS]",
                            "Restarts each device and waits for its restart countdown, then 2 s.\n"
                            "Results: 0 success, 4 no connection or password refused, 2 restart refused."),
                       [](const std::vector<std::string>& a) { return Run(Op::Restart, "restart", a); }}};
CliCommand regReset{{"reset", "reset devices to factory defaults",
                     Help("reset (--mac MAC... | --all) [--yes] [OPTIONS]",
                          "Resets each device to its factory defaults (address, password, configuration)\n"
                          "and waits for its restart, then 2 s. Asks for confirmation on a terminal;\n"
                          "needs --yes when standard input is not a terminal.\n"
                          "Results: 0 success, 4 no connection or password refused, 3 reset refused."),
                     [](const std::vector<std::string>& a) { return Run(Op::Reset, "reset", a); }}};
CliCommand regLocate{{"locate", "make devices show where they are",
                      Help("locate (--mac MAC... | --all) [--value N] [OPTIONS]",
                           "Writes the locate value N (0-65535, default 0x0100) to each device.\n"
                           "Results: 0 success, 4 no connection or password refused, 7 locate refused."),
                      [](const std::vector<std::string>& a) { return Run(Op::Locate, "locate", a); }}};
CliCommand regUnlock{{"unlock", "check the password of devices",
                      Help("unlock (--mac MAC... | --all) [OPTIONS]",
                           "Logs in to each device with the passwords given (without any, with the\n"
                           "default password). Results: 0 accepted, 4 refused or not answered."),
                      [](const std::vector<std::string>& a) { return Run(Op::Unlock, "unlock", a); }}};
CliCommand regSetIp{{"set-ip", "give devices new IPv4 addresses",
                     Help("set-ip (MAC=ADDR... | --plan PLAN.csv [--dry-run]) [--yes] [OPTIONS]",
                          "Gives each listed device its new address and restarts it; the device is\n"
                          "done when it answers from there. Addresses are checked first and refused\n"
                          "(exit 2, nothing sent) when they are the host's own, a gateway of the host,\n"
                          "the network or broadcast address of one of its subnets, given twice, or kept\n"
                          "by another device found.\n"
                          "  --plan PLAN.csv  the site's address sheet: a header with \"mac\" and \"ip\"\n"
                          "                   columns (any order and case; further columns are kept\n"
                          "                   but not sent), comma or semicolon separated; every\n"
                          "                   problem is reported with its line before the search.\n"
                          "                   Plan lines no device answers for are \"not found\" (exit 1),\n"
                          "                   devices already there \"Skipped\", others not touched\n"
                          "  --dry-run        print what would be done; contact no device\n"
                          "Asks for confirmation on a terminal (saying when new addresses lie outside\n"
                          "the interface's subnet); needs --yes otherwise.\n"
                          "Results: 0 success, 4 no connection or password refused, 5 failed, 51 DHCP, 52 DHCPBOOTP,\n"
                          "53 BOOTP, 54 PPPOE (the device keeps its address), 80 not seen at the new address."),
                     [](const std::vector<std::string>& a) { return Run(Op::SetIp, "set-ip", a); }}};
CliCommand regUpgrade{{"upgrade", "send a firmware image to devices",
                       Help("upgrade FILE (--mac MAC... | --all | --only-failed REPORT) [OPTIONS]",
                            "Checks the firmware file (.q6p) and refuses a bad one before any device is\n"
                            "contacted; then sends it to each device (all of one model), which restarts.\n"
                            "Results: 0 success, 4 no connection or password refused, 1 transfer failed,\n"
                            "80 not back (or back with another revision than --expect-revision).\n"
                            "  --expect-revision R  the revision the devices must run afterwards (3.1.4);\n"
                            "                       devices that already run it are skipped (\"Skipped\")\n"
                            "  --force              send the image to those too"),
                       [](const std::vector<std::string>& a) { return Run(Op::Upgrade, "upgrade", a); }}};
CliCommand regExport{{"export", "save device configurations to text files",
                      Help("export (--dir DIR | --file FILE) (--mac MAC... | --all) [OPTIONS]",
                           "--dir writes one file per device named qx<model name's 2nd to 5th\n"
                           "characters>_<MAC>.txt, e.g. qx7710_... for K7710, qxrami_... for Tramix (existing\n"
                           "files are replaced); --file writes the one selected device to FILE.\n"
                           "Results: 0 success, 4 no connection or password refused, 5 length read failed, 6 transfer failed."),
                      [](const std::vector<std::string>& a) { return Run(Op::Export, "export", a); }}};
CliCommand regImport{{"import", "write a configuration text file into devices",
                      Help("import FILE (--mac MAC... | --all) [--update-network] [--yes] [OPTIONS]",
                           "Writes FILE into each device (all of one model; the file's MOD_TYPE must\n"
                           "match), which restarts. Network settings change only with --update-network\n"
                           "and a single device; otherwise NET_CONFIG_OVERWRITE is sent as 0.\n"
                           "Asks for confirmation on a terminal; needs --yes otherwise.\n"
                           "Results: 0 success, 4 no connection or password refused, 5 transfer failed."),
                      [](const std::vector<std::string>& a) { return Run(Op::Import, "import", a); }}};

}  // namespace
}  // namespace orv::cli
