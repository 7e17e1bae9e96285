/*
 * Supplies the passwords a batch run tries for each device, in order, and what it asks for once
 * they are all refused. SessionCredentials serves an interactive session and draws on a
 * mutex-guarded PasswordBook keyed by MAC; Accepted and Finished keep that book in step with the
 * password each device took or lost. FileCredentials combines a parsed password file, the
 * environment, a given password and the default, and asks at most a fixed number of times per
 * device. ReadPasswordFile reads standard input, or a file that group and others cannot access,
 * and hands the text to ParsePasswordFile.
 */
#include "batch/credentials.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "batch/batch_runner.h"
#include "common/safe_file.h"
#include "devices/password.h"
#include "discovery/datagram.h"

namespace orv {

namespace {
// 1 << 20 is 1048576 bytes, the 1 MiB that the error messages name.
constexpr std::size_t kMaxPasswordFileBytes = 1 << 20;

Credential DefaultCredential() { return {kDefaultPassword, "default password"}; }
}  // namespace

// The base source asks for nothing and ignores acceptance and results; a subclass overrides only
// the hooks it needs.
std::optional<Credential> CredentialSource::Ask(const BatchDevice&) { return std::nullopt; }
void CredentialSource::Accepted(const BatchDevice&, const Credential&) {}
void CredentialSource::Finished(const BatchDevice&, BatchOp, int32_t) {}

// Overwrites any earlier password for the MAC. Every PasswordBook call takes mu_, so devices
// served on different threads can share one book.
void PasswordBook::Remember(const std::string& mac, const std::string& password) {
  std::lock_guard<std::mutex> g(mu_);
  byMac_[mac] = password;
}

void PasswordBook::Forget(const std::string& mac) {
  std::lock_guard<std::mutex> g(mu_);
  byMac_.erase(mac);
}

std::optional<std::string> PasswordBook::Find(const std::string& mac) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = byMac_.find(mac);
  if (it == byMac_.end()) return std::nullopt;
  return it->second;
}

std::vector<Credential> SessionCredentials::Candidates(const BatchDevice& d) {
  std::vector<Credential> out;
  // Passwords are tried in this order: one remembered for this MAC, then the device's own password
  // (or the default when it has none), then the run-wide password if one was given. The book has
  // its own lock, so mu_ guards only runPassword_.
  if (auto known = book_.Find(d.mac)) out.push_back({*known, "password remembered for this device"});
  out.push_back(d.password.empty() ? DefaultCredential() : Credential{d.password, "device password"});
  std::lock_guard<std::mutex> g(mu_);
  if (runPassword_) out.push_back({*runPassword_, "password given for the devices of this run"});
  return out;
}

std::optional<Credential> SessionCredentials::Ask(const BatchDevice& d) {
  if (!ask_) return std::nullopt;
  // mu_ stays held while ask_ runs, so only one device asks at a time and the others wait here.
  std::lock_guard<std::mutex> g(mu_);
  // With several devices at once, a password given for the others while
  // this one waited for its turn to ask is tried before asking again.
  if (runPassword_ && offered_.insert(d.mac).second)
    return Credential{*runPassword_, "password given for the devices of this run"};
  std::optional<Answer> a = ask_(d);
  if (!a) return std::nullopt;
  // An answer marked forOthers becomes the run password. Later Candidates calls list it, and
  // waiting devices get it through the offered_ check above.
  if (a->forOthers) runPassword_ = a->password;
  return Credential{a->password, "password typed in"};
}

void SessionCredentials::Accepted(const BatchDevice& d, const Credential& c) {
  // The book holds only non-default passwords, so accepting the default drops any remembered
  // entry.
  if (c.password == kDefaultPassword) book_.Forget(d.mac);
  else book_.Remember(d.mac, c.password);
}

void SessionCredentials::Finished(const BatchDevice& d, BatchOp op, int32_t code) {
  // Factory defaults bring the default password back.
  if (op == BatchOp::Reset && (code == 0 || code == RESULT_NOT_SEEN_BACK)) book_.Forget(d.mac);
}

// Fills *out only when the whole text parses. On the first error it sets *error with the line
// number and leaves *out as it was.
bool ParsePasswordFile(const std::string& text, PasswordFile* out, std::string* error) {
  PasswordFile f;
  int line = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string s = text.substr(at, end - at);
    // A final line without a newline ends at text.size(). A trailing newline adds no extra line,
    // because the loop stops once at reaches the size.
    at = end + 1;
    ++line;
    if (!s.empty() && s.back() == '\r') s.pop_back();
    const std::size_t first = s.find_first_not_of(" \t");
    // Blank lines and lines whose first non-blank character is # are skipped but still counted, so
    // the reported line numbers match the file.
    if (first == std::string::npos || s[first] == '#') continue;
    if (s.find('\0') != std::string::npos) {
      *error = "line " + std::to_string(line) + " holds a NUL byte";
      return false;
    }
    const std::size_t comma = s.find(',');
    if (comma != std::string::npos) {
      std::string macText = s.substr(0, comma);
      const std::size_t a = macText.find_first_not_of(" \t"), b = macText.find_last_not_of(" \t");
      // Only the MAC part is trimmed of spaces and tabs; the password after the comma is kept byte
      // for byte, spaces included.
      macText = a == std::string::npos ? std::string() : macText.substr(a, b - a + 1);
      // A password may hold a comma: only a MAC before it makes a device line.
      if (auto mac = NormalizeMacText(macText)) {
        const std::string password = s.substr(comma + 1);
        if (password.empty()) {
          *error = "line " + std::to_string(line) + " gives " + *mac + " an empty password";
          return false;
        }
        // Duplicates are found by the text that NormalizeMacText returns, so two spellings it maps
        // to the same text also clash.
        if (f.own.count(*mac)) {
          *error = "line " + std::to_string(line) + " gives " + *mac + " a second password (first on line " +
                   std::to_string(f.own[*mac].line) + ")";
          return false;
        }
        f.own[*mac] = {password, line};
        continue;
      }
    }
    // Any other line, including one whose text before the comma is not a MAC, becomes a general
    // password, whole and untrimmed.
    f.list.push_back({s, line});
  }
  *out = std::move(f);
  return true;
}

bool ReadPasswordFile(const std::string& path, PasswordFile* out, std::string* error) {
  std::string text;
  if (path == "-") {
    char buf[4096];
    std::size_t n;
    // The limit is checked after each append, so reading stops with an error once more than 1 MiB
    // has arrived.
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) {
      text.append(buf, n);
      if (text.size() > kMaxPasswordFileBytes) {
        *error = "standard input: more than 1 MiB of passwords";
        return false;
      }
    }
    if (std::ferror(stdin)) {
      *error = "standard input: read error";
      return false;
    }
  } else {
    int fd = OpenRegularForRead(path, error);
    if (fd < 0) return false;
    // fstat runs on the already opened descriptor, so the mode tested belongs to the same file
    // that is then read.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      *error = path + ": cannot read its mode";
      return false;
    }
    // As ssh does for keys: a password file others may read is refused.
    if ((st.st_mode & 077) != 0) {
      ::close(fd);
      // For example, mode 0644 has group and other read bits (0644 & 077 is 044) and is refused,
      // while 0600 passes. The message prints the mode as four octal digits.
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      *error = "permissions " + std::string(mode) + " for '" + path +
               "' are too open: a password file must not be accessible by group or others (chmod 600 '" + path +
               "')";
      return false;
    }
    // Read from the descriptor whose mode was checked.
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      // A read interrupted by a signal is retried; any other error closes the descriptor and
      // reports strerror.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ::close(fd);
        *error = path + ": " + std::strerror(errno);
        return false;
      }
      if (n == 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      if (text.size() > kMaxPasswordFileBytes) {
        ::close(fd);
        *error = path + ": larger than 1 MiB";
        return false;
      }
    }
    ::close(fd);
  }
  std::string why;
  if (!ParsePasswordFile(text, out, &why)) {
    *error = (path == "-" ? std::string("standard input") : path) + ": " + why;
    return false;
  }
  return true;
}

std::vector<Credential> FileCredentials::Candidates(const BatchDevice& d) {
  std::vector<Credential> out;
  bool own = false;
  // Passwords are tried in this order: the file's line for this MAC, ORVISTAR_PASSWORD, then the
  // --password value or else the default. The file's general passwords follow in file order, but
  // only for a device without its own line.
  if (config_.file) {
    auto it = config_.file->own.find(d.mac);
    if (it != config_.file->own.end()) {
      own = true;
      out.push_back({it->second.password, "password from " + config_.fileName + " line " +
                                              std::to_string(it->second.line)});
    }
  }
  if (config_.environment) out.push_back({*config_.environment, "password from ORVISTAR_PASSWORD"});
  if (config_.given) out.push_back({*config_.given, "password given with --password"});
  else out.push_back(DefaultCredential());
  if (config_.file && !own) {
    for (const auto& e : config_.file->list)
      out.push_back({e.password, "password from " + config_.fileName + " line " + std::to_string(e.line)});
  }
  return out;
}

std::optional<Credential> FileCredentials::Ask(const BatchDevice& d) {
  if (!config_.ask) return std::nullopt;
  std::lock_guard<std::mutex> g(mu_);
  // Three tries per device, as a login prompt gives.
  if (++asked_[d.mac] > kMaxQuestions) return std::nullopt;
  std::optional<std::string> pw = config_.ask(d);
  if (!pw) return std::nullopt;
  return Credential{*pw, "password typed in"};
}

}  // namespace orv
