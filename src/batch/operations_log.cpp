/*
 * Serialises operation records as compact JSON, appends each as one line to a per-user log file
 * and streams the file back record by record. Append builds the line before taking the instance
 * mutex, then creates missing parent folders, opens the file for append, takes an flock and writes
 * the line in a single write call. A record with no time or user gets the current local time and a
 * looked-up user name at serialisation. ForEach reads in fixed chunks and hands each parsed object
 * to a callback; Read collects them.
 */
#include "batch/operations_log.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/safe_file.h"
#include "common/trace.h"

namespace orv {
namespace {

// Formats the current local time with strftime into a 64-byte buffer.
std::string TimeText(const char* format) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// Creates every missing folder of path's parent.
bool MakeParents(const std::string& path) {
  // The search starts at index 1 so a leading '/' gives no empty prefix; "/a/b/log.jsonl" creates
  // "/a" and "/a/b" (0700), never the file itself, and existing folders are accepted.
  for (std::size_t p = path.find('/', 1); p != std::string::npos; p = path.find('/', p + 1)) {
    const std::string dir = path.substr(0, p);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// This user's password-file entry. getpwuid_r, not getpwuid: the jobs of a
// parallel run log at the same time, and getpwuid answers in one shared buffer.
bool LookUpUser(std::string* name, std::string* home) {
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // Uses the sysconf size hint only when it lies between 1 and 1 MiB; otherwise 16384 bytes.
  std::vector<char> buf(hint > 0 && hint < (1 << 20) ? static_cast<std::size_t>(hint) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // On an error or when no entry exists, returns false and leaves *name and *home unchanged.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
  if (name) *name = found->pw_name ? found->pw_name : "";
  if (home) *home = found->pw_dir ? found->pw_dir : "";
  return true;
}

std::string UserName() {
  // Order: a non-empty SUDO_USER, then the password-file name, then USER (even empty), and last
  // the numeric uid.
  if (const char* u = TrustedEnv("SUDO_USER"); u && *u) return u;
  if (std::string name; LookUpUser(&name, nullptr) && !name.empty()) return name;
  if (const char* u = TrustedEnv("USER")) return u;
  return std::to_string(::getuid());
}

}  // namespace

std::string NowIso8601() {
  std::string s = TimeText("%Y-%m-%dT%H:%M:%S%z");
  // %z yields "+0100"; the colon goes before its last two characters. Shorter text (no offset) is
  // left as it is.
  if (s.size() >= 5) s.insert(s.size() - 2, ":");  // +0100 -> +01:00
  return s;
}

std::string NowLocalText() { return TimeText("%Y-%m-%d %H:%M:%S"); }

nlohmann::json ToJson(const OperationRecord& r) {
  nlohmann::json j = {{"time", r.time.empty() ? NowIso8601() : r.time},
                      {"user", r.user.empty() ? UserName() : r.user},
                      {"nic", r.nic},
                      {"operation", r.operation},
                      {"mac", r.mac},
                      {"address", r.address},
                      {"model", r.model},
                      {"result", r.result},
                      {"text", r.text},
                      {"seconds", r.seconds}};
  // Negative size or CRC means not an upgrade, so the key is left out; a CRC of 0x4B37 is written
  // "4B37".
  if (r.imageSize >= 0) j["image_size"] = r.imageSize;
  if (r.imageCrc >= 0) {
    char crc[8];
    std::snprintf(crc, sizeof crc, "%04X", static_cast<unsigned>(r.imageCrc & 0xFFFF));
    j["image_crc"] = crc;
  }
  // The after fields stay out when the device was not seen back, and seconds_back when it is
  // negative.
  if (r.verify.checked) {
    const VerifyRecord& v = r.verify;
    nlohmann::json o = {{"revision_before", v.revisionBefore}, {"address_before", v.addressBefore}};
    if (!v.revisionAfter.empty()) o["revision_after"] = v.revisionAfter;
    if (!v.addressAfter.empty()) o["address_after"] = v.addressAfter;
    if (v.secondsBack >= 0) o["seconds_back"] = v.secondsBack;
    j["verify"] = std::move(o);
  }
  return j;
}

OperationsLog::OperationsLog(std::string path) : path_(path.empty() ? DefaultPath() : std::move(path)) {
  onWarning = [](const std::string& s) { Notice("warning: " + s); };
}

std::string OperationsLog::DefaultPath() {
  std::string base;
  // XDG_STATE_HOME counts only when absolute; otherwise HOME, then the password-file home, then
  // "/tmp".
  if (const char* x = TrustedEnv("XDG_STATE_HOME"); x && *x == '/') {
    base = x;
  } else {
    std::string home;
    if (const char* h = TrustedEnv("HOME"); h && *h) home = h;
    else if (!LookUpUser(nullptr, &home) || home.empty()) home = "/tmp";
    base = home + "/.local/state";
  }
  return base + "/orvistar/operations.jsonl";
}

bool OperationsLog::Append(const OperationRecord& record) {
  // Serialised outside the lock; invalid UTF-8 is replaced rather than throwing.
  const std::string line = ToJson(record).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::lock_guard<std::mutex> guard(mutex_);
  std::string failure;
  int fd = -1;
  if (!MakeParents(path_)) {
    failure = std::strerror(errno);
  } else if ((fd = OpenRegularForAppend(path_, 0600, &failure)) >= 0) {
    // One write of the whole line under the lock: readers and other writers
    // see whole lines only.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    // A line cut short earlier (a full disk) must not swallow this record:
    // it starts on a line of its own.
    struct stat st {};
    char last = '\n';
    std::string text = line;
    // If fstat or pread fails the file is treated as ending in a newline, so no extra break is
    // added.
    if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) != 1) last = '\n';
    if (last != '\n') text.insert(text.begin(), '\n');
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) failure = std::strerror(errno);
    else if (static_cast<std::size_t>(n) != text.size()) failure = "short write (disk full?)";
    ::flock(fd, LOCK_UN);
    // A close error is reported only when nothing failed before it.
    if (::close(fd) != 0 && failure.empty()) failure = std::strerror(errno);
  }
  if (failure.empty()) return true;
  // Only the first failure of this object warns; later ones just return false.
  if (!warned_) {
    warned_ = true;
    if (onWarning) onWarning("cannot write the operations log " + path_ + ": " + failure);
  }
  return false;
}

bool OperationsLog::ForEach(const std::string& path, const std::function<void(nlohmann::json&)>& record,
                            std::size_t* skipped, std::string* error) {
  if (skipped) *skipped = 0;
  const int fd = OpenRegularForRead(path, error);
  if (fd < 0) return false;
  // Line by line with a bounded buffer: a log of any size streams through,
  // and a line longer than any record (or a file with no line breaks) is
  // skipped, never held whole.
  std::string line;
  bool tooLong = false;
  auto finish = [&] {
    if (!tooLong && !line.empty()) {
      // Parsing without exceptions: text that is not JSON gives a non-object and is counted as
      // skipped; empty lines are neither passed on nor counted.
      nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object()) record(j);
      else if (skipped) ++*skipped;
    } else if (tooLong && skipped) {
      ++*skipped;
    }
    line.clear();
    tooLong = false;
  };
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (const char* p = buf; p < buf + n;) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(buf + n - p)));
      const char* end = nl ? nl : buf + n;
      if (!tooLong) {
        // Once a line passes kMaxLineBytes its text is dropped and the rest is ignored until the
        // next newline.
        if (line.size() + static_cast<std::size_t>(end - p) > kMaxLineBytes) {
          tooLong = true;
          line.clear();
        } else {
          line.append(p, end);
        }
      }
      // Without a newline in this chunk, the partial line carries over to the next read.
      if (!nl) break;
      finish();
      p = nl + 1;
    }
  }
  // Handles a last line that has no trailing newline.
  finish();
  ::close(fd);
  return true;
}

std::vector<nlohmann::json> OperationsLog::Read(const std::string& path) {
  std::vector<nlohmann::json> out;
  // Errors are ignored: a file that cannot be opened gives an empty vector.
  ForEach(path, [&](nlohmann::json& j) { out.push_back(std::move(j)); }, nullptr, nullptr);
  return out;
}

}  // namespace orv
