/*
 * Runs every simulated device on one epoll loop thread. Each DeviceSlot owns a UDP discovery
 * socket, a TCP command listener and an optional telnet listener, all opened in the device's
 * network namespace, and is the DeviceControl its sessions see. Each accepted connection becomes a
 * Connection, the Link its Session talks through. Events carry a kind in the top 8 bits and a
 * device index or connection id below. Delayed work sits in a timer heap that runs after every
 * wait, and connections are erased only in Reap, after the handler that closed them has returned.
 * Callers construct, call Open, then Run; Stop wakes Run through an eventfd so it returns.
 */
#include "simulator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <queue>
#include <random>
#include <stdexcept>
#include <unordered_map>

#include "discovery.h"
#include "session.h"

extern char** environ;

namespace orv::devsim {
namespace {

// Monotonic milliseconds, so wall-clock changes do not move timers or reply delays.
int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Reads errno as it is now, so callers build the message before any close() that could change it.
std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// Two lowercase digits per byte, high nibble first: bytes 0x0a 0xff give "0aff".
std::string Hex(const uint8_t* data, size_t len) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s(len * 2, '0');
  for (size_t i = 0; i < len; ++i) {
    s[2 * i] = kDigits[data[i] >> 4];
    s[2 * i + 1] = kDigits[data[i] & 15];
  }
  return s;
}

int PrefixLength(const Ip4& m) {
  uint32_t v = uint32_t(m[0]) << 24 | uint32_t(m[1]) << 16 | uint32_t(m[2]) << 8 | m[3];
  return __builtin_popcount(v);
}

// Runs the child with arguments argv, waits for it; true when it exits 0.
bool RunCommand(const std::vector<std::string>& args) {
  // const_cast only to fit posix_spawnp's char* array; the strings in args outlive the call.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  // The program is searched on PATH and inherits this process's environment; a spawn failure
  // returns false.
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Enters a named network namespace for the lifetime of the object.
class NetnsGuard {
 public:
  // With an empty name nothing changes and home_ stays -1, so the destructor does nothing. Every
  // failure path closes what it opened before throwing, leaving the thread in its original
  // namespace. Sockets created while the guard lives keep the namespace they were made in after it
  // is restored.
  explicit NetnsGuard(const std::string& name) {
    if (name.empty()) return;
    home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ < 0) throw std::runtime_error(Errno("open /proc/self/ns/net"));
    std::string path = "/run/netns/" + name;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::string e = Errno("open " + path);
      close(home_);
      throw std::runtime_error(e);
    }
    if (setns(fd, CLONE_NEWNET) != 0) {
      std::string e = Errno("setns " + name);
      close(fd);
      close(home_);
      throw std::runtime_error(e);
    }
    close(fd);
  }
  ~NetnsGuard() {
    if (home_ >= 0) {
      if (setns(home_, CLONE_NEWNET) != 0) abort();  // a loop in the wrong namespace would be worse
      close(home_);
    }
  }

 private:
  int home_ = -1;
};

// Kinds of epoll registration, stored in the top 8 bits of the event tag.
enum Kind : uint64_t { kUdp = 1, kListen = 2, kConn = 3, kSignal = 4, kWake = 5, kTelnetListen = 6 };
// Tag(kConn, 7) is 3 << 56 | 7; Run splits it back with a shift and a 56-bit mask.
uint64_t Tag(Kind k, uint64_t v) { return uint64_t(k) << 56 | v; }

}  // namespace

struct DeviceSlot;

// The Link handed to a session. Output goes to out and leaves through Flush; closing and dead
// decide when Reap may erase it.
struct Connection : Link {
  uint64_t id = 0;
  int fd = -1;
  DeviceSlot* slot = nullptr;
  Simulator::Impl* sim = nullptr;
  std::unique_ptr<Session> session;
  std::vector<uint8_t> out;
  // Index of the first unsent byte in out; both reset once everything is written.
  size_t outPos = 0;
  bool closing = false;  // flush, then close
  bool dead = false;     // close now
  // Whether EPOLLOUT is registered now, so epoll_ctl is only called when that must change.
  bool writeArmed = false;

  ~Connection() override { session.reset(); }  // the session may still talk to its link
  void Send(const uint8_t* data, size_t len) override;
  void Close() override;
  void Abort() override;
  void After(int ms, std::function<void()> fn) override;
};

// Per-device state and this device's DeviceControl; lives as long as the Simulator.
struct DeviceSlot : DeviceControl {
  Device dev;
  Simulator::Impl* sim = nullptr;
  int udpFd = -1;
  int listenFd = -1;
  int telnetFd = -1;
  int logFd = -1;
  // Start as the configured ports and are replaced by the port actually bound, so port 0 becomes
  // the kernel's choice.
  int udpPort = 0;
  int tcpPort = 0;
  int telnetPort = 0;
  // While set, UDP requests are still logged but not answered, and new TCP connections are closed
  // at once.
  bool offline = false;
  uint64_t generation = 0;  // bumps on every restart; stale delayed answers die
  // Address, netmask and gateway that BringBack applies at the next return.
  std::optional<std::array<Ip4, 3>> pending;

  void Restart(int offlineMs) override;
  void SetPendingAddress(const Ip4& ip, const Ip4& netmask, const Ip4& gateway) override {
    pending = std::array<Ip4, 3>{ip, netmask, gateway};
  }
  void FactoryReset() override;
  void LogFrame(const char* tag, const uint8_t* data, size_t len) override {
    WriteLog(std::string(tag) + " " + Hex(data, len));
  }
  void LogNote(const std::string& text) override { WriteLog("note " + text); }
  void WriteLog(const std::string& body);
};

struct Simulator::Impl {
  SimulatorOptions opt;
  std::vector<std::unique_ptr<DeviceSlot>> slots;
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> conns;
  // Ids to check for removal; duplicates are allowed because Reap re-checks each one.
  std::vector<uint64_t> reap;
  uint64_t nextConnId = 1;
  int epfd = -1;
  int sigfd = -1;
  int wakefd = -1;
  // Draws the UDP answer delays; seeded in the constructor.
  std::mt19937 rng;
  // Requests grow by 12 bytes per device already found; 64 KiB holds any UDP payload.
  std::vector<uint8_t> rxBuf = std::vector<uint8_t>(65536);

  struct Timer {
    int64_t when;
    uint64_t seq;
    std::function<void()> fn;
    // Earlier deadline first; equal deadlines go by seq, so timers set in the same millisecond run
    // in the order they were added. std::greater makes the priority_queue a min-heap.
    bool operator>(const Timer& o) const { return when != o.when ? when > o.when : seq > o.seq; }
  };
  std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers;
  uint64_t timerSeq = 0;

  void AddTimer(int ms, std::function<void()> fn) {
    // A negative delay counts as zero and runs at the next RunTimers.
    timers.push(Timer{NowMs() + (ms < 0 ? 0 : ms), timerSeq++, std::move(fn)});
  }

  // The device's own namespace wins; otherwise prefix plus the 1-based index, so index 0 with
  // prefix "ns" gives "ns1"; empty means the current namespace.
  std::string NetnsOf(const DeviceSlot& s) const {
    if (!s.dev.netns.empty()) return s.dev.netns;
    if (!opt.netnsPrefix.empty()) return opt.netnsPrefix + std::to_string(s.dev.index + 1);
    return "";
  }

  sockaddr_in BindAddr(int port) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    // Throws unless opt.bindAddress is a dotted IPv4 address.
    if (inet_pton(AF_INET, opt.bindAddress.c_str(), &a.sin_addr) != 1)
      throw std::runtime_error("bad bind address " + opt.bindAddress);
    return a;
  }

  void Watch(int fd, uint32_t events, uint64_t tag) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = tag;
    if (epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0) throw std::runtime_error(Errno("epoll_ctl"));
  }

  // One listening socket in the device's namespace; `port` becomes the port it got.
  int Listen(DeviceSlot& s, int& port, Kind kind) {
    // The socket is created inside the device's namespace and stays there after the guard switches
    // back.
    NetnsGuard ns(NetnsOf(s));
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(Errno("socket"));
    int one = 1;
    // Lets the listener bind again right after a restart closed it, even with old connections
    // still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = BindAddr(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0) {
      std::string e = Errno("TCP port " + std::to_string(port));
      close(fd);
      throw std::runtime_error(e);
    }
    socklen_t len = sizeof a;
    // Port 0 asks the kernel for one; the bound port is read back into the caller's variable.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // A failed registration would leave an unwatched socket, so it is closed before rethrowing.
    try {
      Watch(fd, EPOLLIN, Tag(kind, s.dev.index));
    } catch (...) {
      close(fd);
      throw;
    }
    return fd;
  }

  // Creates the TCP listeners in the device's namespace (at start and after a restart).
  void OpenListener(DeviceSlot& s) {
    s.listenFd = Listen(s, s.tcpPort, kListen);
    if (opt.telnetPort >= 0) s.telnetFd = Listen(s, s.telnetPort, kTelnetListen);
  }

  // Ports reset to the options here, and any failure is rethrown with the device number, MAC and
  // namespace in front. Descriptors stored in the slot before a failure are closed by the
  // Simulator destructor.
  void OpenDevice(DeviceSlot& s) {
    const std::string where = "device " + std::to_string(s.dev.index + 1) + " (" + s.dev.MacText() +
                              (NetnsOf(s).empty() ? "" : ", namespace " + NetnsOf(s)) + ")";
    try {
      if (!opt.logDir.empty()) {
        std::string path = opt.logDir + "/" + s.dev.MacText() + ".log";
        s.logFd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (s.logFd < 0) throw std::runtime_error(Errno("open " + path));
      }
      s.udpPort = opt.udpPort;
      s.tcpPort = opt.tcpPort;
      s.telnetPort = opt.telnetPort;
      {
        NetnsGuard ns(NetnsOf(s));
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) throw std::runtime_error(Errno("socket"));
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
        sockaddr_in a = BindAddr(s.udpPort);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
          std::string e = Errno("UDP port " + std::to_string(s.udpPort));
          close(fd);
          throw std::runtime_error(e);
        }
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        s.udpPort = ntohs(a.sin_port);
        s.udpFd = fd;
        Watch(fd, EPOLLIN, Tag(kUdp, s.dev.index));
      }
      OpenListener(s);
    } catch (const std::exception& e) {
      throw std::runtime_error(where + ": " + e.what());
    }
  }

  // Reads at most 64 datagrams per event so one busy device cannot hold the loop; level-triggered
  // epoll reports the rest again. Every request is logged, even when offline or silent. Answers
  // wait a uniform random delay between delayMinMs and delayMaxMs inclusive; the captured
  // generation drops an answer if the device restarted meanwhile.
  void OnUdp(DeviceSlot& s) {
    uint8_t* buf = rxBuf.data();
    for (int n = 0; n < 64; ++n) {
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t len = recvfrom(s.udpFd, buf, rxBuf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (len < 0) return;  // EAGAIN or a transient error: wait for the next event
      s.LogFrame("udp", buf, static_cast<size_t>(len));
      if (s.offline || s.dev.faults.silent) continue;
      RequestVerdict v = JudgeRequest(buf, static_cast<size_t>(len), s.dev);
      if (v == RequestVerdict::kMalformed) continue;
      if (v == RequestVerdict::kListed && !s.dev.faults.answerAlways) continue;
      std::uniform_int_distribution<int> delay(s.dev.faults.delayMinMs, s.dev.faults.delayMaxMs);
      const uint64_t gen = s.generation;
      DeviceSlot* sp = &s;
      AddTimer(delay(rng), [this, sp, gen, from] {
        if (sp->generation != gen || sp->offline) return;
        SendAnswer(*sp, from);
      });
    }
  }

  // With the malformed fault, two bad answers of 115 and 117 bytes go out before the real one;
  // send errors are ignored.
  void SendAnswer(DeviceSlot& s, const sockaddr_in& to) {
    auto send = [&](const uint8_t* p, size_t n) {
      sendto(s.udpFd, p, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    };
    if (s.dev.faults.malformed) {
      for (size_t size : {size_t(115), size_t(117)}) {
        auto m = BuildMalformed(s.dev, size);
        send(m.data(), m.size());
      }
    }
    Answer a = BuildAnswer(s.dev);
    send(a.data(), a.size());
  }

  // Accepts until accept4 fails, normally with EAGAIN. The connection enters conns before being
  // watched so a failed registration can still be removed through reap, and the session is created
  // last, once the socket is watched.
  void OnAccept(DeviceSlot& s, bool telnet) {
    while (true) {
      int fd = accept4(telnet ? s.telnetFd : s.listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      if (s.offline) {
        close(fd);
        continue;
      }
      auto c = std::make_unique<Connection>();
      c->id = nextConnId++;
      c->fd = fd;
      c->slot = &s;
      c->sim = this;
      Connection* raw = c.get();
      conns.emplace(c->id, std::move(c));
      try {
        Watch(fd, EPOLLIN | EPOLLRDHUP, Tag(kConn, raw->id));
      } catch (const std::exception&) {
        raw->dead = true;
        reap.push_back(raw->id);
        continue;
      }
      raw->session = telnet ? MakeTelnetSession(s.dev, *raw, s) : MakeCommandSession(s.dev, *raw, s);
    }
  }

  // Stale events for erased or dead connections are ignored. Pending output is flushed first. Then
  // at most 16 reads of 4 KiB are handed to the session, stopping as soon as it closes or aborts
  // the link. End of stream goes to OnPeerClosed, and any error other than EAGAIN or EINTR marks
  // the connection dead.
  void OnConn(uint64_t id, uint32_t events) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    Connection& c = *it->second;
    if (c.dead) return;
    if (events & EPOLLOUT) Flush(c);
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
      uint8_t buf[4096];
      for (int n = 0; n < 16 && !c.dead && !c.closing; ++n) {
        ssize_t len = recv(c.fd, buf, sizeof buf, 0);
        if (len > 0) {
          if (c.session) c.session->OnData(buf, static_cast<size_t>(len));
          continue;
        }
        if (len == 0) {
          if (c.session) c.session->OnPeerClosed(c);
          else c.Close();
          // A peer that is gone cannot take the rest of a reply.
          if (!c.dead && !c.closing) c.Close();
        } else if (errno != EAGAIN && errno != EINTR) {
          c.dead = true;
        }
        break;
      }
    }
    Settle(c);
  }

  // Writes until the socket would block. MSG_NOSIGNAL turns a reset peer into an error, which
  // marks the connection dead, instead of SIGPIPE. EPOLLOUT stays registered only while bytes
  // remain, since a writable socket would otherwise wake the loop on every wait.
  void Flush(Connection& c) {
    while (!c.dead && c.outPos < c.out.size()) {
      ssize_t n = send(c.fd, c.out.data() + c.outPos, c.out.size() - c.outPos, MSG_NOSIGNAL);
      if (n > 0) {
        c.outPos += static_cast<size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        break;
      } else {
        c.dead = true;
      }
    }
    if (c.outPos == c.out.size()) {
      c.out.clear();
      c.outPos = 0;
    }
    bool want = !c.dead && c.outPos < c.out.size();
    if (want != c.writeArmed) {
      epoll_event ev{};
      // Keeps the read events first registered and only toggles EPOLLOUT.
      ev.events = EPOLLIN | EPOLLRDHUP | (want ? EPOLLOUT : 0u);
      ev.data.u64 = Tag(kConn, c.id);
      epoll_ctl(epfd, EPOLL_CTL_MOD, c.fd, &ev);
      c.writeArmed = want;
    }
  }

  // Queues the connection for removal once it has nothing more to say.
  void Settle(Connection& c) {
    if (c.dead || (c.closing && c.out.empty())) reap.push_back(c.id);
  }

  // Ids are swapped out first, so any pushed while connections are erased get another pass. A
  // graceful close sends FIN through shutdown; a dead one skips it, so after Abort's zero linger
  // the close sends a reset.
  void Reap() {
    while (!reap.empty()) {
      std::vector<uint64_t> ids;
      ids.swap(reap);
      for (uint64_t id : ids) {
        auto it = conns.find(id);
        if (it == conns.end()) continue;
        Connection& c = *it->second;
        if (!c.dead && !(c.closing && c.out.empty())) continue;
        epoll_ctl(epfd, EPOLL_CTL_DEL, c.fd, nullptr);
        if (!c.dead) shutdown(c.fd, SHUT_WR);
        close(c.fd);
        conns.erase(it);  // destroys the session, outside any of its calls
      }
    }
  }

  void RunTimers() {
    const int64_t now = NowMs();
    while (!timers.empty() && timers.top().when <= now) {
      // priority_queue::top is const, so the function is moved out through a cast; the element is
      // popped right after, so the moved-from copy never runs.
      auto fn = std::move(const_cast<Timer&>(timers.top()).fn);
      timers.pop();
      fn();
      // A connection closed by this timer is erased before the next timer runs.
      Reap();
    }
  }

  void BringBack(DeviceSlot& s) {
    if (s.pending) {
      const auto [ip, mask, gw] = *s.pending;
      s.pending.reset();
      s.dev.ip = ip;
      s.dev.netmask = mask;
      s.dev.gateway = gw;
      const std::string ns = NetnsOf(s);
      if (opt.moveAddresses && !ns.empty()) {
        const std::string cidr = IpText(s.dev.LiveAddress()) + "/" + std::to_string(PrefixLength(mask));
        bool ok = RunCommand({"ip", "-n", ns, "addr", "flush", "dev", "eth0"}) &&
                  RunCommand({"ip", "-n", ns, "addr", "add", cidr, "dev", "eth0"}) &&
                  RunCommand({"ip", "-n", ns, "route", "replace", "default", "dev", "eth0"});
        s.LogNote(std::string(ok ? "moved to " : "failed to move to ") + cidr);
      } else {
        s.LogNote("address now " + IpText(s.dev.ip));
      }
    }
    try {
      OpenListener(s);
    } catch (const std::exception& e) {
      s.LogNote(std::string("cannot listen again: ") + e.what());
    }
    s.offline = false;
    s.LogNote("online");
  }
};

// No log directory means nothing is written. The UTC timestamp gets milliseconds and "Z" appended;
// O_APPEND puts each line at the end. Short or failed writes are ignored.
void DeviceSlot::WriteLog(const std::string& body) {
  if (logFd < 0) return;
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t;
  gmtime_r(&ts.tv_sec, &t);
  char stamp[40];
  size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &t);
  std::snprintf(stamp + n, sizeof stamp - n, ".%03ldZ", ts.tv_nsec / 1000000);
  std::string line = std::string(stamp) + " " + dev.MacText() + " " + body + "\n";
  // One write per line: readers never see half a line, and nothing is buffered.
  ssize_t r = write(logFd, line.data(), line.size());
  (void)r;
}

void DeviceSlot::Restart(int offlineMs) {
  // offlineMs < 0: the device never comes back (a failed boot).
  LogNote(offlineMs < 0 ? std::string("restart, offline for good") : "restart, offline " + std::to_string(offlineMs) + " ms");
  // Bumping the generation first cancels delayed UDP answers and the BringBack of any earlier
  // restart still pending.
  ++generation;
  offline = true;
  // Marking the connections closing stops their Sends and After timers; Flush sends what is
  // queued, and Reap erases them once the current handler returns.
  for (auto& [id, c] : sim->conns) {
    if (c->slot == this && !c->dead) {
      c->closing = true;
      sim->Flush(*c);
      sim->Settle(*c);
    }
  }
  // Only the TCP listeners close; the UDP socket stays open so requests are still logged while
  // offline.
  for (int* fd : {&listenFd, &telnetFd}) {
    if (*fd >= 0) {
      epoll_ctl(sim->epfd, EPOLL_CTL_DEL, *fd, nullptr);
      close(*fd);
      *fd = -1;
    }
  }
  const uint64_t gen = generation;
  if (offlineMs < 0) return;
  sim->AddTimer(offlineMs, [this, gen] {
    if (generation == gen) sim->BringBack(*this);
  });
}

// Password, address mode and configuration change at once; the factory address only becomes
// pending and takes effect at the next Restart.
void DeviceSlot::FactoryReset() {
  LogNote("factory reset");
  dev.password = dev.factory.password;
  dev.addressMode = dev.factory.addressMode;
  dev.configText = dev.factory.configText;
  pending = std::array<Ip4, 3>{dev.factory.ip, dev.factory.netmask, dev.factory.gateway};
}

// Bytes are ignored once closing or dead. Flush writes what it can now and EPOLLOUT sends the
// rest; Settle follows because Flush may mark the link dead.
void Connection::Send(const uint8_t* data, size_t len) {
  if (dead || closing || len == 0) return;
  out.insert(out.end(), data, data + len);
  sim->Flush(*this);
  sim->Settle(*this);
}

// Later Sends are ignored; Reap removes the connection once its queue is empty.
void Connection::Close() {
  if (dead || closing) return;
  closing = true;
  sim->Settle(*this);
}

void Connection::Abort() {
  if (dead) return;
  // Zero linger makes the close in Reap send a reset and drop queued bytes.
  linger l{1, 0};  // close with a reset
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  dead = true;
  sim->Settle(*this);
}

// The timer holds the connection id, not a pointer, so after the connection is erased it finds
// nothing and does nothing. It is also skipped once closing or dead, and Settle afterwards catches
// a close done inside fn.
void Connection::After(int ms, std::function<void()> fn) {
  const uint64_t myId = id;
  Simulator::Impl* s = sim;
  sim->AddTimer(ms, [s, myId, fn = std::move(fn)] {
    auto it = s->conns.find(myId);
    if (it == s->conns.end() || it->second->dead || it->second->closing) return;
    fn();
    s->Settle(*it->second);
  });
}

// A zero seed picks a random one; any other seed repeats the same delays. Indexes follow input
// order and feed event tags and namespace names. No socket is opened until Open.
Simulator::Simulator(std::vector<Device> devices, SimulatorOptions options) : impl_(new Impl) {
  impl_->opt = std::move(options);
  impl_->rng.seed(impl_->opt.seed ? impl_->opt.seed : std::random_device{}());
  for (auto& d : devices) {
    auto s = std::make_unique<DeviceSlot>();
    s->dev = std::move(d);
    s->sim = impl_.get();
    impl_->slots.push_back(std::move(s));
  }
  for (size_t i = 0; i < impl_->slots.size(); ++i) impl_->slots[i]->dev.index = i;
}

Simulator::~Simulator() {
  Impl& m = *impl_;
  for (auto& [id, c] : m.conns) {
    c->dead = true;  // a session that talks while going away is not heard
    c->session.reset();
    close(c->fd);
  }
  m.conns.clear();
  for (auto& s : m.slots) {
    if (s->udpFd >= 0) close(s->udpFd);
    if (s->listenFd >= 0) close(s->listenFd);
    if (s->telnetFd >= 0) close(s->telnetFd);
    if (s->logFd >= 0) close(s->logFd);
  }
  if (m.epfd >= 0) close(m.epfd);
  if (m.sigfd >= 0) close(m.sigfd);
  if (m.wakefd >= 0) close(m.wakefd);
}

// Must precede Run. The wake eventfd is registered before any device so Stop works. The first
// device that fails aborts Open; descriptors already opened stay with their slots until
// destruction.
void Simulator::Open() {
  Impl& m = *impl_;
  m.epfd = epoll_create1(EPOLL_CLOEXEC);
  if (m.epfd < 0) throw std::runtime_error(Errno("epoll_create1"));
  m.wakefd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m.wakefd < 0) throw std::runtime_error(Errno("eventfd"));
  m.Watch(m.wakefd, EPOLLIN, Tag(kWake, 0));
  for (auto& s : m.slots) m.OpenDevice(*s);
}

// Reports the bound ports, meaningful after Open; the telnet port is 0 when the console is
// disabled.
std::vector<DeviceEndpoint> Simulator::Endpoints() const {
  std::vector<DeviceEndpoint> out;
  for (const auto& s : impl_->slots)
    out.push_back({s->dev.MacText(), impl_->NetnsOf(*s), s->udpPort, s->tcpPort,
                   impl_->opt.telnetPort >= 0 ? s->telnetPort : 0});
  return out;
}

// The eventfd becomes readable and stays so, making Run return at its next wait.
void Simulator::Stop() {
  uint64_t one = 1;
  ssize_t r = write(impl_->wakefd, &one, sizeof one);
  (void)r;
}

// SIGINT and SIGTERM are blocked in the calling thread and read through signalfd, so either ends
// the loop as Stop does.
void Simulator::Run() {
  Impl& m = *impl_;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  m.sigfd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (m.sigfd < 0) throw std::runtime_error(Errno("signalfd"));
  m.Watch(m.sigfd, EPOLLIN, Tag(kSignal, 0));

  epoll_event events[256];
  while (true) {
    // Waits until the next timer, at most 60 s, which also keeps the value inside int; -1 waits
    // for events alone.
    int timeout = -1;
    if (!m.timers.empty()) {
      int64_t d = m.timers.top().when - NowMs();
      timeout = d < 0 ? 0 : static_cast<int>(std::min<int64_t>(d, 60000));
    }
    int n = epoll_wait(m.epfd, events, 256, timeout);
    if (n < 0 && errno != EINTR) throw std::runtime_error(Errno("epoll_wait"));
    for (int i = 0; i < n; ++i) {
      uint64_t tag = events[i].data.u64;
      // Strips the kind, leaving the device index or connection id.
      uint64_t v = tag & ((uint64_t(1) << 56) - 1);
      switch (static_cast<Kind>(tag >> 56)) {
        case kUdp: m.OnUdp(*m.slots[v]); break;
        case kListen:
          // A restart handled earlier in this batch may have closed the listener already.
          if (m.slots[v]->listenFd >= 0) m.OnAccept(*m.slots[v], false);
          break;
        case kTelnetListen:
          if (m.slots[v]->telnetFd >= 0) m.OnAccept(*m.slots[v], true);
          break;
        // Connection ids only increase, so an event for an erased connection finds no entry.
        case kConn: m.OnConn(v, events[i].events); break;
        case kSignal:
        case kWake: return;
      }
      // Reaping after each event erases a closed connection before the rest of the batch is
      // handled.
      m.Reap();
    }
    // Runs after every wait, including a timeout with no events.
    m.RunTimers();
  }
}

}  // namespace orv::devsim
