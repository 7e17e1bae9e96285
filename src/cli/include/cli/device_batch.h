#pragma once
// Pieces of the device commands of orvistarctl that need no network: option
// parsing helpers, the result texts, the JSON output and the report files.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "batch/verify.h"
#include "discovery/datagram.h"

namespace orv::cli {

// One "MAC=ADDR" argument of set-ip.
struct AddressChange {
  std::string mac;      // normalised
  std::string address;  // as typed (checked separately)
};
// Throws UsageError for a malformed pair.
AddressChange ParseAddressChange(const std::string& arg);

// Text for a result of the IP change: "Success", the address-mode texts for
// 51 to 54, "" for 50 and above 54, "Fail" otherwise.
std::string ChangeIpResultText(int32_t result);

// Outcome of one device in a batch.
struct DeviceOutcome {
  std::string mac, ip, model, serverName;
  bool ran = false;      // false: selected but not found by the search (or not started)
  bool notStarted = false;  // found, but the run stopped before its turn
  bool interrupted = false; // aborted while under way
  int32_t result = -1;
  std::string file;      // export: the file written
  std::string newAddress;  // set-ip: the address the device was to get
  int32_t blocks = -1;   // upgrade: progress steps made
  std::string note;      // extra text (mode name, reason)
  std::string text;      // result text of the operation ("Success", "Fail (password refused)", "BOOTP", ...)
  std::string reason;    // a failed login: "password refused" or "no connection"
  std::string passwordSource;  // where the accepted password came from (never the password)
  bool skipped = false;  // not contacted: it already ran what was asked
  std::string detail;    // "verified 3.1.4", "not back within 90 s", "already 3.1.4", ...
  VerifyRecord verify;   // the verifying search
  std::string finishedAt;  // local time the device's turn ended
  double seconds = 0;
};

std::string FormatDeviceLine(const DeviceOutcome& o);
std::string FormatBatchJson(const std::string& command, const std::vector<DeviceOutcome>& outcomes,
                            bool stopped);

// --report FILE: "csv" or "json" from the file's extension (either case);
// empty for any other name.
std::string ReportFormatOf(const std::string& path);
// The per-device results as the report holds them: time finished, MAC,
// address, model, operation, result code, result text, seconds taken.
std::string FormatReport(const std::string& format, const std::string& operation,
                         const std::vector<DeviceOutcome>& outcomes);

// --only-failed: the MACs of a report written by --report (CSV or JSON) whose
// result was not a success, in the report's order. False with *error when
// the file cannot be read or is not such a report.
bool FailedInReport(const std::string& path, std::vector<std::string>* macs, std::string* error);

}  // namespace orv::cli
