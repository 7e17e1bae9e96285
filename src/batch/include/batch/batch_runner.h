#pragma once
// The device loop shared by every batch front end (the window's dialogs and
// orvistarctl): devices in inventory order, one operation, a stop token, the
// device's route before its turn, and reports per device through hooks. The
// runner itself is synchronous; the caller chooses the thread it runs on. With
// one job the hooks are called on that thread; with several, devices run on
// worker threads and each hook is called on the thread serving its device,
// never two hooks at once.
#include <atomic>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "batch/credentials.h"
#include "batch/firmware_file.h"
#include "batch/verify.h"
#include "devices/io_mod_remote_e.h"
#include "host/routes.h"

namespace orv {

constexpr int kMaxBatchJobs = 64;
// The device took the command but was not seen back as asked (not back in
// time, back with another revision, not at its new address).
constexpr int32_t RESULT_NOT_SEEN_BACK = 80;
constexpr int kRouteWaitMs = 30000;

enum class BatchOp { Restart, Reset, Locate, Unlock, SetIp, Upgrade, Export, Import };

// "Restart", "Reset", "Locate", "Unlock", "IP Change", "Upgrade", "Export", "Import".
const char* BatchOpName(BatchOp op);
// The short name the log and the reports use: "restart", ..., "set-ip", ...
const char* BatchOpKey(BatchOp op);

// Stop request of one run. Once the last device's turn has begun the token is
// closed: a later request is refused, since that device cannot be stopped.
class StopToken {
 public:
  // True when this call asked for the stop (not already asked, not closed).
  bool Request() {
    int open = kOpen;
    return state_.compare_exchange_strong(open, kRequested);
  }
  bool Requested() const { return state_.load() == kRequested; }
  // Refuses further requests; returns whether a stop was asked before.
  bool Close() {
    int open = kOpen;
    if (state_.compare_exchange_strong(open, kClosed)) return false;
    return state_.load() == kRequested;
  }
  bool Closed() const { return state_.load() == kClosed; }
  // Open again for the next run (no run may be using it).
  void Reset() { state_ = kOpen; }

 private:
  static constexpr int kOpen = 0, kRequested = 1, kClosed = 2;
  std::atomic<int> state_{kOpen};
};

// One device of a run, copied from the inventory when the run is set up so
// that nobody needs to read the module while the run is under way.
struct BatchDevice {
  TIOModRemoteE* module = nullptr;  // not owned
  std::string mac, ip, model, serverName, firmware, lockStatus, password;
  std::string newAddress;  // IP change
  std::string exportPath;  // export: the final file name
};

// A device of the inventory as a run needs it.
BatchDevice BatchDeviceOf(TIOMod& module, const std::string& model);

struct BatchResult {
  bool ran = false;
  int32_t code = -1;
  std::string text;        // "Success", "Fail", or an address-mode text of the IP change
  std::string finishedAt;  // local time, "YYYY-MM-DD HH:MM:SS"
  double seconds = 0;
  int32_t blocks = -1;     // upgrade: progress steps made
  std::string note;        // why it failed, where the file went, ...
  bool interrupted = false;  // ended by an abort while under way (text "Interrupted")
  // A failed login (code 4): "password refused" when the device answered the
  // password with a refusal, "no connection" when it never answered.
  std::string reason;
  // The source of the password the device accepted ("password from FILE line
  // 3"), when the run had a CredentialSource; never the password.
  std::string passwordSource;
  // Not contacted: it already runs what was asked (text "Skipped", code 0).
  bool skipped = false;
  // What the result adds in brackets: "verified 3.1.4", "back after 23 s",
  // "not back within 90 s", "already 3.1.4", ...
  std::string detail;
  VerifyRecord verify;  // the verifying search
};

// The result as the window's result column and the result line show it:
// the text, with the reason of a failed login ("Fail (password refused)") or
// the verification ("Success (verified 3.1.4)").
std::string BatchResultShown(const BatchResult& r);

// "Success" for 0, "Fail" otherwise; the IP change names the address modes
// (51 "DHCP", 52 "DHCPBOOTP", 53 "BOOTP", 54 "PPPOE", other codes from 50 up: "").
std::string BatchResultText(BatchOp op, int32_t code);

// The four bytes (first octet first) a device receives for an address text,
// read the one way the address checks read it: four decimal parts, a leading
// zero staying decimal ("010.1.1.1" is 10.1.1.1). False for anything else.
bool DeviceAddressBytes(const std::string& text, uint8_t out[4]);

// How a pause passes (tests inject one that only records).
class BatchClock {
 public:
  virtual ~BatchClock() = default;
  virtual void SleepMs(int32_t ms);
};

class OperationsLog;

struct BatchJob {
  BatchOp op = BatchOp::Restart;
  std::string localIP;  // host interface for the device routes
  std::shared_ptr<const FirmwareImage> firmware;        // upgrade
  std::shared_ptr<const std::vector<uint8_t>> config;   // import
  uint16_t locateValue = 0x0100;
  bool unlockWithGiven = false;
  int32_t pauseAfterMs = 0;          // after each device, also after a failure
  bool removeRouteAfterEach = false; // else the routes stay recorded for the caller
  // The stop token closes when device i begins with i + 1 >= this count
  // (0: the number of devices).
  std::size_t stopCloseCount = 0;
  // Devices served at once (1 to kMaxBatchJobs). Devices that share an address
  // are never served together: their static ARP entry decides which answers.
  // With more than one job each device's route goes when its turn ends.
  int jobs = 1;
  // The longest one device's operation may take (0: no limit): a device that
  // answers too slowly to ever finish fails once it passed.
  int64_t operationLimitMs = 0;
  // Once true, the devices under way are aborted at their next read or write
  // (their entries and temporary files are cleaned up as after any failure)
  // and reported interrupted; the caller also asks the stop token to stop.
  const std::atomic<bool>* abort = nullptr;
  // The passwords tried for each device, in order, until one is accepted
  // (null: the device's own password text, empty meaning the default). Every
  // password tried is one login; a device that refuses them all fails with
  // "password refused". Not owned.
  CredentialSource* credentials = nullptr;
  // Seeing each device back after a command that ends in a restart (restart,
  // reset, upgrade, import, IP change), through `watcher` (null: no check).
  // verifyNow, when set, is asked as each device's check begins (the
  // window's check box) instead of verify.on.
  VerifyPlan verify;
  DeviceWatcher* watcher = nullptr;
  std::function<bool()> verifyNow;
  // A rollout that goes wrong stops early: the first `canary` devices run on
  // their own and the rest only when all of them succeeded; no device starts
  // once `maxFailures` have failed (0: no limit; maxFailuresNow, when set, is
  // asked as each device starts). Devices left are not started.
  std::size_t canary = 0;
  int maxFailures = 0;
  std::function<int()> maxFailuresNow;
  // The device operation; empty: the module's own command for `op`. An
  // export always goes through the file rule of ExportToFile; exportTransfer
  // replaces only the device's part of it (empty: the module's ExportConfig).
  std::function<int32_t(BatchDevice& device, TProgressBar* progress)> operation;
  std::function<int32_t(BatchDevice& device, std::FILE* file)> exportTransfer;
};

struct BatchHooks {
  std::function<void(std::size_t index, bool last)> started;
  std::function<void(std::size_t index, int32_t blocks)> progress;
  // The device's check after its restart has begun ("verifying").
  std::function<void(std::size_t index)> verifying;
  std::function<void(std::size_t index, const BatchResult& result)> finished;
};

struct BatchSummary {
  bool stopped = false;   // a stop request ended the run early
  std::string halted;     // why no further device started (a canary or too many failed)
  bool aborted = false;   // the run could not go on (abortMessage says why)
  std::string abortMessage;
  std::size_t ran = 0;
  std::vector<BatchResult> results;  // one per device, in device order
};

// Runs job over devices, one after the other or job.jobs at a time; a stop
// request starts no further device and waits for those under way. log may be
// null; clock null: real sleeping (shared by the workers, so it must be
// thread-safe when jobs > 1). Each device gets its entries in routes before
// its turn (an address another record holds for another device is waited
// for up to kRouteWaitMs; a device that cannot get them fails without being
// contacted); null routes: no entries are made.
BatchSummary RunBatch(const BatchJob& job, std::vector<BatchDevice>& devices, StopToken& stop,
                      const BatchHooks& hooks, DeviceRoutes* routes,
                      BatchClock* clock = nullptr, OperationsLog* log = nullptr);

// Export into `path` through a temporary file in the same folder that replaces
// the final name only when the transfer and every write succeeded. Returns the
// device result, or -1 with *error set when the temporary file cannot be made.
// transfer is the device's part (ExportConfig).
int32_t ExportToFile(const std::function<int32_t(std::FILE*)>& transfer, const std::string& path,
                     std::string* error);

// One CSV field: quoted (quotes doubled) when it holds a comma, quote or line
// break; a text starting with =, +, -, @, tab or carriage return (other than
// a plain number) gets a leading ' so that a spreadsheet never runs it.
std::string CsvField(const std::string& s);

// One CSV record of text from *at: fields split at `separator`; a quoted
// field may hold separators, doubled quotes and line breaks; a CR outside
// quotes is dropped. *at moves past the record's line end.
std::vector<std::string> ReadCsvRecord(std::string_view text, std::size_t* at, char separator = ',');

// The results of a run as CSV: a header line, then per device
// #, Server Name, Model, IP Address, MAC Address, Firmware Ver., Status,
// the operation's result column, the time the device finished, and the
// address and revision the verifying search saw afterwards.
std::string BatchResultsCsv(const std::string& operationColumn,
                            const std::vector<BatchDevice>& devices,
                            const std::vector<BatchResult>& results);

}  // namespace orv
