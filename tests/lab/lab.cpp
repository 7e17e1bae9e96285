/*
 * Helpers for root-only tests: they start and watch child processes, run the lab script to bring a
 * simulated device lab up, run commands in it and take it down, read the device logs back as
 * requests and TCP frames, and manage the test's own network namespaces, listener processes and
 * private settings paths. RunProc does the process work; Lab::Up, Exec, Ctl and Search only build
 * an argv for it. Each Lab's name and folder carry the pid and a counter, so labs never share
 * files. Namespaces and private files are named from Prefix(), so a later run can find the
 * leftovers of a run that died and delete them.
 */
#include "lab/lab.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace orv::labtest {

namespace fs = std::filesystem;

std::string Env(const char* name, const char* def) {
  const char* v = std::getenv(name);
  return v ? v : def;
}
std::string SrcRoot() { return Env("ORV_SRC", "."); }
std::string BinDir() { return Env("ORV_BIN", "build/bin"); }
std::string LabScript() { return SrcRoot() + "/tools/lab/lab"; }

// The checks run in order: root, then an executable ip in one of three places, then, if
// needsPrograms, devsim and orvistarctl under BinDir. The first failing check gives the reason,
// and an empty string means the test can run.
std::string LabUnavailableReason(bool needsPrograms) {
  if (geteuid() != 0) return "needs root for network namespaces (run ctest as root, e.g. with sudo)";
  if (access("/usr/sbin/ip", X_OK) != 0 && access("/sbin/ip", X_OK) != 0 && access("/usr/bin/ip", X_OK) != 0)
    return "iproute2 (ip) is not installed";
  if (needsPrograms)
    for (const char* b : {"devsim", "orvistarctl"})
      if (access((BinDir() + "/" + b).c_str(), X_OK) != 0) return BinDir() + "/" + b + " is not built";
  return "";
}

// ---- processes -----------------------------------------------------------

namespace {
// A monotonic clock, so a change of the wall clock never moves a deadline.
long long NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}
}  // namespace

Proc RunProc(const std::vector<std::string>& argv, const OutputHook& onOutput, int timeoutMs,
             const std::vector<std::string>& extraEnv) {
  Proc r;
  int po[2], pe[2];
  if (pipe2(po, O_CLOEXEC) != 0) return r;  // no pipe end leaks into daemons
  if (pipe2(pe, O_CLOEXEC) != 0) {
    close(po[0]);
    close(po[1]);
    return r;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    const int nul = open("/dev/null", O_RDONLY);
    if (nul >= 0) dup2(nul, 0);
    // Descriptors made by dup2 do not carry O_CLOEXEC, so the child keeps stdout and stderr
    // through exec while the original pipe ends close.
    dup2(po[1], 1);
    dup2(pe[1], 2);
    setpgid(0, 0);  // so a time-out can end the whole group
    // putenv runs only in the child after fork, so the parent's environment is unchanged.
    for (const auto& e : extraEnv) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execvp(a[0], a.data());
    // Reached only when exec failed: the message goes down the err pipe and the exit status is
    // 127.
    dprintf(2, "exec %s: %s\n", a[0], strerror(errno));
    _exit(127);
  }
  // The parent must close its write ends, or read would never return 0. EOF comes only once the
  // child and any descendant holding these ends have closed them.
  close(po[1]);
  close(pe[1]);
  if (pid < 0) {
    close(po[0]);
    close(pe[0]);
    return r;
  }
  const long long deadline = NowMs() + timeoutMs;
  bool timedOut = false;
  pollfd fds[2] = {{po[0], POLLIN, 0}, {pe[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    const long long left = deadline - NowMs();
    if (left <= 0) {
      timedOut = true;
      // The negative pid signals the whole group made by setpgid. The loop stops reading, and
      // waitpid below reaps the child.
      kill(-pid, SIGKILL);
      break;
    }
    // Each wait is at most 200 ms, so the deadline is checked at least that often even with no
    // output. With 50 ms left, poll waits 50 ms.
    const int n = poll(fds, 2, static_cast<int>(std::min(left, 200LL)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR are read too, so EOF is seen. A closed stream is marked with fd -1 and
      // skipped after that.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[8192];
      const ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(got));
      // The hook gets all the output gathered so far, not just the new chunk.
      if (onOutput) onOutput(pid, r.out, r.err);
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // On a time-out, status stays -1 and out and err keep what was read before the kill.
  if (timedOut) {
    r.err += "\n[killed after " + std::to_string(timeoutMs) + " ms]\n";
    return r;
  }
  // A child killed by a signal reports 128 plus the signal number: SIGINT (2) gives 130.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

int Sh(const std::string& cmd) {
  const int rc = std::system(cmd.c_str());
  // Gives -1 when the shell was killed by a signal or could not be run.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string Out(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

int Run(const std::string& cmd, std::string* outAndErr) {
  std::string o;
  // 2>&1 merges stderr into the same pipe, so both outputs come in the order they were written.
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return -1;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) o.append(buf, n);
  const int rc = pclose(f);
  if (outAndErr) *outAndErr = o;
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// ---- the simulated lab ---------------------------------------------------

Lab::Lab() {
  // A static atomic counter gives each Lab in one process its own name: the first Lab in pid 4242
  // is "tl4242x0".
  static std::atomic<int> counter{0};
  name_ = "tl" + std::to_string(getpid()) + "x" + std::to_string(counter++);
  char tmpl[] = "/tmp/tl-lab-XXXXXX";
  if (const char* d = mkdtemp(tmpl)) dir_ = d;
  fs::create_directories(dir_ / "logs");
}

Lab::~Lab() {
  // The lab is taken down only if Up succeeded, within two minutes.
  if (up_) RunProc({LabScript(), "down", "--name", name_}, nullptr, 120000);
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

bool Lab::Up(const std::string& fleetPath, std::string* why) {
  Proc p = RunProc({LabScript(), "up", "--name", name_, "--fleet", fleetPath, "--logdir", logDir()}, nullptr, 300000,
                   {"ORV_BIN=" + BinDir()});
  // up_ tells the destructor whether to run "down".
  up_ = p.status == 0;
  if (!up_ && why) *why = "lab up failed (" + std::to_string(p.status) + "): " + p.out + p.err;
  return up_;
}

bool Lab::UpDevices(const nlohmann::json& devices, std::string* why) {
  const fs::path fleet = dir_ / "fleet.json";
  // The array is wrapped under "devices" and written with an indent of one.
  std::ofstream(fleet) << nlohmann::json{{"devices", devices}}.dump(1);
  return Up(fleet.string(), why);
}

std::vector<std::string> Lab::ExecArgv(std::vector<std::string> argv) const {
  // Prepends the lab wrapper, so {"ip","route"} runs as: lab exec --name N -- env
  // ORVISTAR_SETTINGS=... XDG_STATE_HOME=... ip route.
  argv.insert(argv.begin(), {LabScript(), "exec", "--name", name_, "--", "env", "ORVISTAR_SETTINGS=" + settingsFile(),
                             "XDG_STATE_HOME=" + stateDir()});
  return argv;
}

Proc Lab::Exec(std::vector<std::string> argv, const OutputHook& onOutput, int timeoutMs) {
  return RunProc(ExecArgv(std::move(argv)), onOutput, timeoutMs);
}

Proc Lab::Ctl(std::vector<std::string> args, const OutputHook& onOutput) {
  args.insert(args.begin(), BinDir() + "/orvistarctl");
  return Exec(std::move(args), onOutput);
}

Proc Lab::Search(std::vector<std::string> args) {
  args.insert(args.begin(), {"search", "--nic", "10.77.0.1"});
  return Ctl(std::move(args));
}

std::string Lab::LogText(const std::string& mac) const {
  // A missing log gives empty text, and so no requests or frames.
  std::ifstream in(dir_ / "logs" / (mac + ".log"));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::vector<uint8_t>> Lab::Requests(const std::string& mac) const {
  std::vector<std::vector<uint8_t>> out;
  std::istringstream in(LogText(mac));
  std::string line;
  while (std::getline(in, line)) {
    // "<time> <MAC> udp <hex>"
    std::istringstream f(line);
    std::string time, m, tag, hex;
    // Lines with fewer than three fields, or a tag other than udp, are skipped.
    if (!(f >> time >> m >> tag) || tag != "udp") continue;
    f >> hex;
    std::vector<uint8_t> bytes;
    // Reads hex digits in pairs and ignores a trailing odd digit, so "0a1" gives {0x0a}.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    out.push_back(std::move(bytes));
  }
  return out;
}

std::vector<LoggedFrame> Lab::Frames(const std::string& mac) const {
  std::vector<LoggedFrame> out;
  std::istringstream in(LogText(mac));
  std::string line;
  while (std::getline(in, line)) {
    const auto p = line.find(" tcp ");
    // p + 5 skips " tcp ", and everything after it is the frame's hex.
    if (p != std::string::npos) out.push_back({line.substr(p + 5)});
  }
  return out;
}

// ---- namespaces of a test's own --------------------------------------------

std::string Prefix() { return "tb" + std::to_string(getpid()); }

bool EnterNetns(const std::string& ns) {
  const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const int rc = setns(fd, CLONE_NEWNET);
  close(fd);
  return rc == 0;
}

Namespaces::Namespaces() {
  // Namespaces of earlier test runs that died before their clean-up.
  std::istringstream list(Out("ip netns list"));
  std::string line;
  while (std::getline(list, line)) {
    // Anything after the first space is dropped, so only the name is checked.
    const std::string name = line.substr(0, line.find(' '));
    const size_t dash = name.find('-');
    // Only names of the form "tb<digits>-..." are taken: "tb1234-a" gives pid 1234, while "tb-a",
    // "tbx-a" and "tb12" are skipped.
    if (name.size() < 4 || name.compare(0, 2, "tb") != 0 || dash == std::string::npos || dash == 2 ||
        name.find_first_not_of("0123456789", 2) != dash)
      continue;
    const long pid = std::strtol(name.substr(2, dash - 2).c_str(), nullptr, 10);
    // A namespace is deleted only when kill(pid, 0) fails with ESRCH, meaning no such process.
    // Namespaces of live runs, this one included, are kept.
    if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) Sh("ip netns del " + name + " 2>/dev/null");
  }
}

Namespaces::~Namespaces() {
  // Deleted in the reverse order of creation.
  for (auto it = names_.rbegin(); it != names_.rend(); ++it) Sh("ip netns del " + *it + " 2>/dev/null");
}

std::string Namespaces::Add(const std::string& suffix) {
  const std::string name = Prefix() + "-" + suffix;
  // A namespace of the same name left by an earlier run with this pid would make "add" fail, so it
  // is deleted first.
  Sh("ip netns del " + name + " 2>/dev/null");
  if (Sh("ip netns add " + name) != 0) return "";
  names_.push_back(name);
  Sh("ip -n " + name + " link set lo up");
  return name;
}

std::string ConnectAndRead(const std::string& addr, int port, std::string* why) {
  // Non-blocking, so the connect can be bounded by a 3 s poll.
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return "";
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  std::string got;
  int rc = connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  // SO_ERROR holds the real result of the pending connect. If none comes within 3 s, errno becomes
  // ETIMEDOUT.
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{s, POLLOUT, 0};
    if (poll(&p, 1, 3000) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
      errno = err;
      rc = err == 0 ? 0 : -1;
    } else {
      errno = ETIMEDOUT;
    }
  }
  if (rc == 0) {
    pollfd p{s, POLLIN, 0};
    // Up to 32 bytes of the peer's first data are read within 3 s. A connected socket that sends
    // nothing still gives "", with *why left as it was.
    if (poll(&p, 1, 3000) == 1) {
      char buf[32];
      const ssize_t n = read(s, buf, sizeof buf);
      if (n > 0) got.assign(buf, static_cast<size_t>(n));
    }
  } else if (why) {
    *why = strerror(errno);
  }
  close(s);
  return got;
}

pid_t StartListener(const std::string& ns, const std::string& addr, int port, const std::string& id) {
  int ready[2];
  // The child writes one byte only after bind and listen succeed, so the caller returns only once
  // connections can be accepted.
  if (pipe(ready) != 0) return 0;
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a crashed test
    close(ready[0]);
    if (!EnterNetns(ns)) _exit(1);
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(s, 8) != 0) _exit(2);
    (void)!write(ready[1], "r", 1);
    for (;;) {
      const int c = accept(s, nullptr, nullptr);
      if (c < 0) continue;
      (void)!write(c, id.data(), id.size());
      close(c);
    }
  }
  close(ready[1]);
  char b = 0;
  // If the child exits before writing, read returns 0: the parent closed its own write end above,
  // and no writer is left.
  const ssize_t n = pid > 0 ? read(ready[0], &b, 1) : -1;
  close(ready[0]);
  if (n != 1) {
    // Kills and reaps the failed child. A pid of 0 or less is ignored.
    StopProcess(pid);
    return 0;
  }
  return pid;
}

void StopProcess(pid_t pid) {
  if (pid <= 0) return;
  // waitpid after the kill reaps the child, so no zombie is left.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

void UsePrivateFiles() {
  const std::string base = "/tmp/" + Prefix();
  // overwrite is 1, so earlier values are replaced. Both paths are tied to this pid through
  // Prefix.
  setenv("ORVISTAR_SETTINGS", (base + "-settings.reg").c_str(), 1);
  setenv("ORVISTAR_RUN_DIR", (base + "-run").c_str(), 1);
}

void RemovePrivateFiles() {
  const std::string base = "/tmp/" + Prefix();
  // The glob also removes files named after the settings file with a suffix.
  Sh("rm -rf " + base + "-settings.reg* " + base + "-run");
}

}  // namespace orv::labtest
