// Which run holds which device entries: one record file per live record of
// device routes, and the lock every change to the tables is made under.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "common/safe_file.h"
#include "common/trace.h"
#include "host/interfaces.h"
#include "route_internal.h"

namespace orv::detail {

// ---- who holds which device entries ----
//
// Every record of device routes (a DeviceRoutes: the window's, one run of a
// command) that holds entries keeps one file in RunDir(), named after its
// process and its serial number, listing what it holds, and keeps a shared
// flock on it for its lifetime: the kernel drops the lock when the process
// dies, however it dies, so a file nobody locks belongs to a dead run.
// Changes to the tables and to the files happen under an exclusive lock on
// RunDir()/tables.lock, so runs never decide on a stale view of each other.
// The directory belongs to root; other users can neither create these files
// nor take the lock to stall runs.

namespace {
std::string RunBase() {
  // Not from the environment of a set-id or capability run: another user
  // could point it at a folder where live runs' records look dead.
  if (const char* p = TrustedEnv("ORVISTAR_RUN_DIR"); p && *p) return p;
  return "/run/orvistar";
}

}  // namespace

std::string RunDir() {
  struct stat st {};
  const std::string ns = ::stat("/proc/thread-self/ns/net", &st) == 0 ? std::to_string(st.st_ino) : "0";
  return RunBase() + "/net-" + ns;
}


// Without a set-up the folder is root's and only root's runs share it. The
// package's tmpfiles.d entry makes it root:orvistar with mode 3770: members
// of the group (running a copy with cap_net_admin) may then keep records
// there, the sticky bit keeps them from removing each other's, and the
// set-group-id bit hands the group on to what is created below.
bool EnsureRunDir() {
  if (::mkdir(RunBase().c_str(), 0755) != 0 && errno != EEXIST) return false;
  struct stat base {};
  if (::stat(RunBase().c_str(), &base) != 0 || !S_ISDIR(base.st_mode)) return false;
  const std::string dir = RunDir();
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // Also a folder made before the group was set up (namespace numbers are
  // reused, so such a folder can outlive its namespace).
  const mode_t shared = S_ISVTX | S_ISGID | 0770;
  if ((base.st_mode & S_IWGRP) && st.st_uid == ::geteuid() && (st.st_mode & 07777) != shared) {
    if (::chown(dir.c_str(), static_cast<uid_t>(-1), base.st_gid) != 0 || ::chmod(dir.c_str(), shared) != 0)
      ORV_TRACE("cannot share " + dir + " with the group of " + RunBase());
  }
  return true;
}


std::string HoldLine(uint32_t ip, const Hold& h) {
  return IPToText(ip) + " " + (h.mac.empty() ? "-" : h.mac) + " " + std::to_string(h.ifindex) + " " +
         (h.ownRoute ? "1" : "0") + " " + (h.ownNeigh ? "1" : "0") + "\n";
}

TablesLock::TablesLock(const std::atomic<bool>* stop) {
  if (!EnsureRunDir()) return;
  const std::string path = RunDir() + "/tables.lock";
  // Read access is enough for flock; the group of the folder may take it.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0640);
  if (fd_ < 0) return;
  for (int i = 0; i < 200 && !(stop && stop->load()); ++i) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
      locked_ = true;
      return;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    if (i == 10) Notice("waiting up to 10 s for the route lock " + path + ", held by another run");
    ::usleep(50 * 1000);
  }
}

TablesLock::~TablesLock() {
  if (fd_ >= 0) ::close(fd_);  // drops the lock
}

namespace {
std::vector<OtherHold> ParseHolds(const std::string& text, pid_t pid) {
  std::vector<OtherHold> out;
  std::istringstream in(text);
  std::string ip, mac;
  int ifindex = 0, route = 0, neigh = 0;
  while (in >> ip >> mac >> ifindex >> route >> neigh) {
    OtherHold o;
    o.pid = pid;
    if (!ParseIPv4(ip, &o.ip)) continue;
    o.hold.mac = mac == "-" ? "" : mac;
    o.hold.ifindex = ifindex;
    o.hold.ownRoute = route == 1;
    o.hold.ownNeigh = neigh == 1;
    out.push_back(std::move(o));
  }
  return out;
}
}  // namespace

std::vector<OtherHold> OtherHolds(std::vector<OtherHold>* dead, const std::string& own) {
  std::vector<OtherHold> live;
  DIR* d = ::opendir(RunDir().c_str());
  if (!d) return live;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.rfind("run-", 0) != 0 || name.size() < 11 || name.substr(name.size() - 6) != ".holds") continue;
    const pid_t pid = static_cast<pid_t>(std::atol(name.substr(4, name.size() - 10).c_str()));
    if (!own.empty() && name == own) continue;
    const std::string path = RunDir() + "/" + name;
    // Never blocks on a FIFO planted under a record's name.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    if (struct stat st {}; ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      continue;
    }
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < (1u << 20);) text.append(buf, n);
    const bool isDead = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    auto holds = ParseHolds(text, pid);
    if (isDead) {
      if (dead) dead->insert(dead->end(), holds.begin(), holds.end());
      ::unlink(path.c_str());
    } else {
      live.insert(live.end(), holds.begin(), holds.end());
    }
    ::close(fd);
  }
  ::closedir(d);
  return live;
}

}  // namespace orv::detail
