// The device commands' parse and plan steps, and the command line's own
// answers to bad input, without a device or a host table.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/device_plan.h"

namespace orv::cli {
namespace {

// Tests for the device commands, run on fixed data. ParseDeviceOptions turns arguments into
// DeviceOptions or throws UsageError. PlanDevices matches those options against a list of found
// devices and a claim callback, and yields the selected devices, the MACs not found and any
// refusals. FormatDryRunJson renders the plan for scripts, and RunCommandLine answers unknown
// commands, help and bad options by exit code and message. kFound holds three devices: the first
// two of model index 0 and the third of index 1, which the tests expect to read as K7710-GPRS-C
// and K7710-HSDPA-C.
IONODE Found(const std::string& mac, const std::string& ip, int32_t model = 0) {
  IONODE n;
  n.szMac = mac;
  n.szIP = ip;
  n.szNetmask = "255.255.255.0";
  n.nModelIndex = model;
  return n;
}

const std::vector<IONODE> kFound = {Found("00-0A-00-00-00-01", "10.0.0.11"), Found("00-0A-00-00-00-02", "10.0.0.12"),
                                    Found("00-0A-00-00-00-03", "10.0.0.13", 1)};

// Claim callback in PlanDevices' form that claims no address, so refusals come only from the found
// devices or the options themselves.
bool NoneClaimed(uint32_t, std::string*) { return false; }

// Returns the UsageError text, or "" when the arguments parse, so an empty result means the input
// was accepted.
std::string UsageOf(BatchOp op, const std::string& name, const std::vector<std::string>& args) {
  try {
    ParseDeviceOptions(op, name, args);
  } catch (const UsageError& e) {
    return e.what();
  }
  return "";
}

TEST(DeviceOptions, BadInputIsAUsageErrorInTheCommandsWords) {
  EXPECT_EQ(UsageOf(BatchOp::Restart, "restart", {"--mac", "zz"}),
            "'zz' is not a MAC address (e.g. 00-0A-1B-2C-3D-4E)");
  // --nic is the last argument here, so it has no value to take.
  EXPECT_EQ(UsageOf(BatchOp::Restart, "restart", {"--all", "--nic"}), "option --nic needs a value");
  EXPECT_EQ(UsageOf(BatchOp::Restart, "restart", {"--all", "--bogus"}), "unknown option '--bogus'");
  EXPECT_EQ(UsageOf(BatchOp::Restart, "restart", {"--all", "stray"}), "unexpected argument 'stray'");
  EXPECT_EQ(UsageOf(BatchOp::Restart, "restart", {}),
            "give the devices with --mac MAC (repeatable), --all or --only-failed REPORT");
  EXPECT_EQ(UsageOf(BatchOp::Restart, "restart", {"--all", "--jobs", "65"}),
            "--jobs needs a number from 1 to 64, not '65'");
  EXPECT_EQ(UsageOf(BatchOp::Export, "export", {"--all"}),
            "export needs --dir DIR (one file per device) or --file FILE (one device)");
  EXPECT_EQ(UsageOf(BatchOp::Upgrade, "upgrade", {"fw.q6p", "--all", "--force"}), "--force needs --expect-revision");
  // Options of other commands are unknown here.
  EXPECT_EQ(UsageOf(BatchOp::Restart, "restart", {"--all", "--dir", "x"}), "unknown option '--dir'");
  // The two spellings normalise to the same MAC before the duplicate check, so they count as one
  // device given twice.
  EXPECT_EQ(UsageOf(BatchOp::SetIp, "set-ip", {"00-0A-00-00-00-01=10.0.0.50", "00:0a:00:00:00:01=10.0.0.51"}),
            "00-0A-00-00-00-01 is given twice");
}

TEST(DeviceOptions, ValuesReadAlikeInEitherSpellingAndMacsNormalise) {
  // The --mac value and --mac=value forms are mixed on purpose. The hex value 0x0200 is parsed as
  // a number, and the blanks around the --nic address are trimmed.
  const DeviceOptions o = ParseDeviceOptions(
      BatchOp::Locate, "locate",
      {"--mac", "00:0a:1b:2c:3d:4e", "--mac=000a1b2c3d4f", "--value=0x0200", "--jobs", "8", "--nic", " 10.0.0.5 "});
  EXPECT_EQ(o.macs, (std::vector<std::string>{"00-0A-1B-2C-3D-4E", "00-0A-1B-2C-3D-4F"}));
  EXPECT_EQ(o.locateValue, 0x0200);
  EXPECT_EQ(o.jobs, 8);
  EXPECT_TRUE(o.nicGiven);
  EXPECT_EQ(o.nic, "10.0.0.5");
  const DeviceOptions s = ParseDeviceOptions(BatchOp::SetIp, "set-ip", {"00-0A-00-00-00-02=10.0.0.52", "--yes"});
  ASSERT_EQ(s.changes.size(), 1u);
  EXPECT_EQ(s.changes[0].address, "10.0.0.52");
  EXPECT_TRUE(s.yes);
}

TEST(DevicePlanStep, SelectsInSearchOrderAndNamesWhatWasNotFound) {
  const DeviceOptions o = ParseDeviceOptions(
      BatchOp::Restart, "restart", {"--mac", "00-0A-00-00-00-03", "--mac", "00-0A-00-00-00-09", "--mac", "00-0A-00-00-00-01"});
  // 03, 09 and 01 are asked for in that order. The plan keeps kFound's order, so found holds the
  // kFound indexes 0 and 2. 09 is in no kFound entry and goes to missing.
  const DevicePlan p = PlanDevices(o, kFound, nullptr, NoneClaimed);
  ASSERT_EQ(p.devices.size(), 2u);
  EXPECT_EQ(p.devices[0].found, 0u);  // search order, not the order asked
  EXPECT_EQ(p.devices[1].found, 2u);
  EXPECT_EQ(p.devices[1].model, "K7710-HSDPA-C");
  EXPECT_EQ(p.missing, (std::vector<std::string>{"00-0A-00-00-00-09"}));
  EXPECT_TRUE(p.refusals.empty());
  const DevicePlan all = PlanDevices(ParseDeviceOptions(BatchOp::Reset, "reset", {"--all"}), kFound, nullptr, NoneClaimed);
  EXPECT_EQ(all.devices.size(), 3u);
  EXPECT_TRUE(all.missing.empty());
}

TEST(DevicePlanStep, RefusesWhatTheWindowRefusesBeforeAnyDevice) {
  // One model per upgrade.
  const DevicePlan mixed =
      PlanDevices(ParseDeviceOptions(BatchOp::Upgrade, "upgrade", {"fw.q6p", "--all"}), kFound, nullptr, NoneClaimed);
  // --all selects models 0 and 1, so the one refusal names both models.
  ASSERT_EQ(mixed.refusals.size(), 1u);
  EXPECT_EQ(mixed.refusals[0],
            "orvistarctl upgrade: the selected devices are not all of one model (K7710-GPRS-C, K7710-HSDPA-C)");
  // One device for export --file.
  const DevicePlan two = PlanDevices(
      ParseDeviceOptions(BatchOp::Export, "export", {"--file", "x.txt", "--mac", "00-0A-00-00-00-01", "--mac",
                                                      "00-0A-00-00-00-02"}),
      kFound, nullptr, NoneClaimed);
  ASSERT_EQ(two.refusals.size(), 1u);
  EXPECT_EQ(two.refusals[0], "orvistarctl export: --file takes one device, 2 are selected; use --dir");
  // set-ip: the new address goes with its device; an address a found device
  // keeps, or one the host claims, is refused.
  const DevicePlan moves = PlanDevices(
      ParseDeviceOptions(BatchOp::SetIp, "set-ip", {"00-0A-00-00-00-02=10.0.0.52"}), kFound, nullptr, NoneClaimed);
  ASSERT_EQ(moves.devices.size(), 1u);
  EXPECT_EQ(moves.devices[0].newAddress, "10.0.0.52");
  EXPECT_TRUE(moves.refusals.empty());
  const DevicePlan taken = PlanDevices(
      ParseDeviceOptions(BatchOp::SetIp, "set-ip", {"00-0A-00-00-00-02=10.0.0.13"}), kFound, nullptr, NoneClaimed);
  EXPECT_FALSE(taken.refusals.empty());
  // Claims every address and gives a reason, so the refusal text must carry that reason.
  const auto gateway = [](uint32_t, std::string* why) {
    *why = "the host's gateway";
    return true;
  };
  const DevicePlan claimed = PlanDevices(
      ParseDeviceOptions(BatchOp::SetIp, "set-ip", {"00-0A-00-00-00-02=10.0.0.1"}), kFound, nullptr, gateway);
  ASSERT_FALSE(claimed.refusals.empty());
  EXPECT_NE(claimed.refusals[0].find("the host's gateway"), std::string::npos) << claimed.refusals[0];
}

TEST(DevicePlanStep, ADryRunPrintsJsonForScripts) {
  const DeviceOptions o = ParseDeviceOptions(
      BatchOp::SetIp, "set-ip", {"00-0A-00-00-00-01=10.0.0.11", "00-0A-00-00-00-02=10.0.0.52", "00-0A-00-00-00-09=10.0.0.59"});
  // 01 asks for the address it already has, 02 asks for a new one, and 09 is not in kFound. All
  // three appear in the JSON in the order given, each with its own action.
  const DevicePlan p = PlanDevices(o, kFound, nullptr, NoneClaimed);
  const auto j = nlohmann::json::parse(FormatDryRunJson(kFound, p));
  EXPECT_EQ(j["command"], "set-ip");
  EXPECT_TRUE(j["dry_run"].get<bool>());
  ASSERT_EQ(j["devices"].size(), 3u);
  EXPECT_EQ(j["devices"][0]["action"], "already there");
  EXPECT_EQ(j["devices"][1]["new_ip"], "10.0.0.52");
  EXPECT_EQ(j["devices"][1]["action"], "would change");
  EXPECT_EQ(j["devices"][2]["mac"], "00-0A-00-00-00-09");
  EXPECT_EQ(j["devices"][2]["action"], "not found");
}

TEST(CommandLine, UnknownCommandsAndHelpAnswerWithoutRunning) {
  // GetCapturedStderr and GetCapturedStdout end a capture, so each captured call starts a new one
  // first.
  testing::internal::CaptureStderr();
  EXPECT_EQ(RunCommandLine({"frobnicate"}), kExitUsage);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("unknown command 'frobnicate'"), std::string::npos);
  testing::internal::CaptureStdout();
  EXPECT_EQ(RunCommandLine({"set-ip", "--help"}), kExitOk);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("--plan"), std::string::npos);
  testing::internal::CaptureStderr();
  // A bad option under a subcommand gives the same exit code and message as one under a device
  // command.
  EXPECT_EQ(RunCommandLine({"route", "list", "--bogus"}), kExitUsage);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("unknown option '--bogus'"), std::string::npos);
}

}  // namespace
}  // namespace orv::cli
