#include "cli/device_plan.h"

#include <cerrno>
#include <cstdlib>
#include <set>

#include <nlohmann/json.hpp>

#include "batch/firmware_file.h"
#include "cli/arg_parser.h"
#include "cli/cli.h"
#include "discovery/datagram.h"
#include "discovery/ip_check.h"
#include "discovery/result_format.h"
#include "inventory/io_node.h"
#include "inventory/name_tables.h"

namespace orv::cli {
namespace {

int ParseInt(const std::string& text, const std::string& what, long lo, long hi) {
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 0);
  if (text.empty() || *end != '\0' || errno == ERANGE || v < lo || v > hi)
    throw UsageError(what + " needs a number from " + std::to_string(lo) + " to " + std::to_string(hi) +
                     ", not '" + text + "'");
  return static_cast<int>(v);
}

}  // namespace

// Long by choice: the options are a flat list, checked in the order the
// help text gives them.
DeviceOptions ParseDeviceOptions(BatchOp op, const std::string& name, const std::vector<std::string>& args) {
  DeviceOptions o;
  o.op = op;
  o.name = name;
  ArgParser p(name);
  std::vector<std::string> macTexts, positional;
  std::string password, nic, cycles, timeout, value, jobs, opTimeout, verifyTimeout, expect, canary, maxFailures;
  p.Values("--mac", macTexts).Value("--password", password).Value("--nic", nic).Value("--cycles", cycles);
  p.Value("--timeout", timeout).Value("--operation-timeout", opTimeout).Value("--jobs", jobs);
  p.Value("--report", o.report).Value("--password-file", o.passwordFile).Flag("--ask-password", o.askPassword);
  const bool restarts = op == BatchOp::Restart || op == BatchOp::Reset || op == BatchOp::Upgrade ||
                        op == BatchOp::Import || op == BatchOp::SetIp;
  if (restarts) p.Flag("--no-verify", o.noVerify).Value("--verify-timeout", verifyTimeout);
  if (op == BatchOp::Upgrade) p.Value("--expect-revision", expect).Flag("--force", o.force);
  if (op != BatchOp::SetIp) p.Value("--only-failed", o.onlyFailed);
  if (op == BatchOp::SetIp) p.Value("--plan", o.plan).Flag("--dry-run", o.dryRun);
  p.Value("--canary", canary).Value("--max-failures", maxFailures);
  if (op == BatchOp::Locate) p.Value("--value", value);
  if (op == BatchOp::Export) p.Value("--dir", o.dir).Value("--file", o.file);
  p.Flag("--all", o.all).Flag("--json", o.json).Flag("--yes,-y", o.yes);
  if (op == BatchOp::Import) p.Flag("--update-network", o.updateNetwork);
  p.Parse(args, &positional);
  auto given = [&](const char* flag) { return p.Given(flag); };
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

  if (op == BatchOp::SetIp) {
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
  if (op == BatchOp::Upgrade || op == BatchOp::Import) {
    if (positional.size() != 1) throw UsageError(name + " needs exactly one FILE");
    o.file = positional[0];
  } else if (!positional.empty()) {
    throw UsageError("unexpected argument '" + positional[0] + "'");
  }
  if (op == BatchOp::Export && o.dir.empty() == o.file.empty())
    throw UsageError("export needs --dir DIR (one file per device) or --file FILE (one device)");
  if (o.dryRun && op != BatchOp::SetIp) throw UsageError("--dry-run is for set-ip");
  if ((o.all ? 1 : 0) + (o.macs.empty() ? 0 : 1) + (o.onlyFailed.empty() ? 0 : 1) != 1)
    throw UsageError("give the devices with --mac MAC (repeatable), --all or --only-failed REPORT");
  return o;
}

DevicePlan PlanDevices(const DeviceOptions& o, const std::vector<IONODE>& found, const AddressPlan* addressPlan,
                       const ClaimedAddressFn& claimed) {
  DevicePlan plan;
  const BatchOp op = o.op;
  // Selected devices in search order; selections that match nothing are named.
  std::vector<std::string> wanted;
  std::map<std::string, std::string> newAddress;
  if (op == BatchOp::SetIp) {
    for (const auto& c : o.changes) {
      wanted.push_back(c.mac);
      newAddress[c.mac] = c.address;
    }
  } else {
    wanted = o.macs;
  }
  std::set<std::string> matched;
  for (std::size_t i = 0; i < found.size(); ++i) {
    const IONODE& n = found[i];
    bool take = o.all;
    for (const auto& w : wanted) take = take || n.szMac == w;
    if (!take) continue;
    matched.insert(n.szMac);
    plan.devices.push_back({i, ModelNameOf(n.nModelIndex), op == BatchOp::SetIp ? newAddress[n.szMac] : ""});
  }
  for (const auto& w : wanted)
    if (!matched.count(w)) plan.missing.push_back(w);

  // What the window checks before it opens the dialog.
  if ((op == BatchOp::Upgrade || op == BatchOp::Import) && !plan.devices.empty()) {
    for (const auto& d : plan.devices) {
      if (d.model == plan.devices[0].model) continue;
      plan.refusals.push_back("orvistarctl " + o.name + ": the selected devices are not all of one model (" +
                              plan.devices[0].model + ", " + d.model + ")");
      return plan;
    }
  }
  if (op == BatchOp::SetIp && addressPlan) {
    const auto conflicts = PlanConflicts(*addressPlan, FoundAddresses(found), claimed);
    for (const auto& why : conflicts) plan.refusals.push_back(TerminalSafeText(o.plan) + ": " + TerminalSafeText(why));
    if (!conflicts.empty()) return plan;
  }
  if (op == BatchOp::SetIp) {
    // What would break the LAN is refused before any device is contacted.
    std::vector<NewAddress> changes;
    for (const auto& c : o.changes) changes.push_back({c.mac, c.address});
    for (const auto& why : RefusedNewAddresses(changes, FoundAddresses(found), claimed))
      plan.refusals.push_back(TerminalSafeText(why));
    if (!plan.refusals.empty()) return plan;
  }
  if (op == BatchOp::Export && !o.file.empty() && plan.devices.size() > 1)
    plan.refusals.push_back("orvistarctl export: --file takes one device, " + std::to_string(plan.devices.size()) +
                            " are selected; use --dir");
  return plan;
}

std::string FormatDryRunJson(const std::vector<IONODE>& found, const DevicePlan& plan) {
  nlohmann::ordered_json devices = nlohmann::ordered_json::array();
  for (const PlannedDevice& d : plan.devices) {
    const IONODE& n = found[d.found];
    devices.push_back({{"mac", JsonText(n.szMac)},
                       {"ip", JsonText(n.szIP)},
                       {"new_ip", JsonText(d.newAddress)},
                       {"action", d.newAddress == n.szIP ? "already there" : "would change"}});
  }
  for (const auto& mac : plan.missing)
    devices.push_back({{"mac", JsonText(mac)}, {"ip", ""}, {"new_ip", ""}, {"action", "not found"}});
  nlohmann::ordered_json j = {{"command", "set-ip"}, {"dry_run", true}, {"devices", std::move(devices)}};
  return j.dump(2) + "\n";
}

}  // namespace orv::cli
