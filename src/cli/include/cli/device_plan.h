#pragma once
// The device commands' first two steps, apart from any device or host table:
// the options as given (parse), and which devices the run covers with what
// (plan). The command then runs the plan and reports (cmd_device.cpp).
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "batch/address_rules.h"
#include "batch/batch_runner.h"
#include "batch/plan.h"
#include "cli/device_batch.h"
#include "discovery/answer_handler.h"

namespace orv::cli {

struct DeviceOptions {
  BatchOp op{};
  std::string name;                // the command's name ("set-ip")
  std::vector<std::string> macs;   // normalised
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
  std::string report;        // --report FILE (.csv or .json)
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

// The command's options; throws UsageError with the reason.
DeviceOptions ParseDeviceOptions(BatchOp op, const std::string& name, const std::vector<std::string>& args);

// One device of the run, in search order.
struct PlannedDevice {
  std::size_t found = 0;    // index into the search's list
  std::string model;        // "K7710-GPRS-C"
  std::string newAddress;   // set-ip: where it goes
};

struct DevicePlan {
  std::vector<PlannedDevice> devices;
  std::vector<std::string> missing;  // asked-for MACs the search did not find, in the order asked
  // Why the run must not start (exit status 2, no device contacted): one
  // line each. Empty when the plan may run.
  std::vector<std::string> refusals;
};

// Which found devices the options select, and what each is to get; the
// checks the window makes before it opens its dialog (one model for an
// upgrade or import, one device for export --file, no set-ip that would break
// the LAN). addressPlan: the rows of set-ip --plan, or null.
DevicePlan PlanDevices(const DeviceOptions& options, const std::vector<IONODE>& found,
                       const AddressPlan* addressPlan, const ClaimedAddressFn& claimed);

// set-ip --dry-run --json: {"command": "set-ip", "dry_run": true, "devices":
// [{"mac", "ip", "new_ip", "action": "would change" | "already there" |
// "not found"}]}.
std::string FormatDryRunJson(const std::vector<IONODE>& found, const DevicePlan& plan);

// parse → check the inputs → search → plan → confirm → run → report: the
// whole device command; its exit status.
int RunDeviceCommand(BatchOp op, const std::string& name, const std::vector<std::string>& args);

}  // namespace orv::cli
