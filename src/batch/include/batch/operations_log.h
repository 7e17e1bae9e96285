#pragma once
// The operations log: one JSON line per device operation, appended by every
// run of the window and of orvistarctl to
// ${XDG_STATE_HOME:-$HOME/.local/state}/orvistar/operations.jsonl.
// Lines are written whole with O_APPEND under an exclusive lock, so concurrent
// runs never interleave; a log that cannot be written warns once and never
// fails the operation it records.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "batch/verify.h"

namespace orv {

struct OperationRecord {
  std::string time;          // local time, ISO 8601 with offset
  std::string user;
  std::string nic;           // host interface address
  std::string operation;     // "restart", "upgrade", ...
  std::string mac, address, model;
  int32_t result = -1;
  std::string text;
  double seconds = 0;
  int64_t imageSize = -1;    // upgrades only
  int32_t imageCrc = -1;     // upgrades only
  VerifyRecord verify;  // the verifying search after a restart
};

nlohmann::json ToJson(const OperationRecord& r);

class OperationsLog {
 public:
  // Empty path: the default place.
  explicit OperationsLog(std::string path = std::string());
  static std::string DefaultPath();

  // Appends one line; false when it could not be written (warned once).
  bool Append(const OperationRecord& record);
  const std::string& Path() const { return path_; }

  // Where the one warning goes (default: the program's notices).
  std::function<void(const std::string&)> onWarning;

  // Every record of a log file (lines that are not JSON objects are skipped).
  static std::vector<nlohmann::json> Read(const std::string& path);
  // Streams the records of a log file to `record`, oldest first, without
  // holding the file: lines that are not JSON objects, or longer than
  // kMaxLineBytes, are counted in *skipped. False (with *error) when the file
  // cannot be opened or is not a regular file.
  static bool ForEach(const std::string& path, const std::function<void(nlohmann::json&)>& record,
                      std::size_t* skipped, std::string* error);
  static constexpr std::size_t kMaxLineBytes = 64 * 1024;

 private:
  std::string path_;
  std::mutex mutex_;
  bool warned_ = false;
};

// Current local time as "YYYY-MM-DDTHH:MM:SS+HH:MM" and "YYYY-MM-DD HH:MM:SS".
std::string NowIso8601();
std::string NowLocalText();

}  // namespace orv
