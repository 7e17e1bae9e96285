#pragma once
// Persistent settings: one typed text file per user in the REGEDIT4 layout,
// ${XDG_CONFIG_HOME:-$HOME/.config}/orvistar/system.reg. Every call opens the
// file; nothing is cached, so the file is always the current truth.
#include <cstdint>
#include <stdexcept>
#include <string>

namespace orv {

// Key paths. Every caller passes szRegKeySystem.
extern const std::string szRegKeyRoot;    // "SOFTWARE\\VORN\\Orvistar"
extern const std::string szRegKeySystem;  // szRegKeyRoot + "\\System"

// Raised as "Invalid data type for '%s'" and "Failed to set data for '%s'".
struct RegistryError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

int32_t ReadRegInteger(const std::string& key, const std::string& name, int32_t def);
std::string ReadRegString(const std::string& key, const std::string& name, const std::string& def);
void WriteRegInteger(const std::string& key, const std::string& name, int32_t value);
void WriteRegString(const std::string& key, const std::string& name, const std::string& value);

// The file that holds key `key` ($ORVISTAR_SETTINGS overrides the location, for
// tests and for running several instances side by side).
std::string SettingsFilePath();

// The stored search length ("Search_Timeout", one-second rounds, default 3),
// kept within kMinSearchRounds..kMaxSearchRounds: fewer than two rounds send
// the request once and listen for at most a second, and a hand-edited huge
// value would search without end. *warning (if given) says when a bound
// applied; the file keeps its value.
constexpr int32_t kMinSearchRounds = 2;
constexpr int32_t kMaxSearchRounds = 600;
int32_t StoredSearchRounds(std::string* warning = nullptr);

// "Operation Timeout": the longest one device operation may take, in seconds
// (0: no limit). The default leaves a 16 MiB upgrade over a slow link
// (about 10 KiB/s) time to finish; it only ends a device that never does.
constexpr int32_t kDefaultOperationTimeoutS = 1800;
// The setting in milliseconds (0: no limit); a negative value reads as the default.
int64_t StoredOperationLimitMs();

// "Batch Jobs": how many devices a batch dialog serves at once (1 to 64).
constexpr int32_t kDefaultBatchJobs = 4;

// "Verify Timeout": how long a device that restarts is looked for before it
// counts as not back, in seconds.
constexpr int32_t kDefaultVerifyTimeoutS = 90;
// The setting in milliseconds; a value below 1 reads as the default.
int64_t StoredVerifyTimeoutMs();

}  // namespace orv
