#include "host/routes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <netlink/route/link.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <dirent.h>
#include <netlink/errno.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include "common/safe_file.h"
#include "common/trace.h"
#include "netlink_util.h"

#include "route_internal.h"

namespace orv {

using namespace detail;

// What one record holds, and its file in RunDir().
struct DeviceRoutes::State {
  std::recursive_mutex mutex;  // a batch run adds and removes from its worker thread
  std::vector<tROUTENODE> nodes;
  std::map<uint32_t, Hold> holds;  // by device address
  int serial = 0;                  // tells the records of one process apart
  int fd = -1;
  pid_t pid = 0;
  std::atomic<const std::atomic<bool>*> stop{nullptr};
  std::multimap<uint32_t, std::string> found;  // devices of the search: address -> MAC

  bool IsFoundDevice(uint32_t ip, const std::string& mac) const {
    const auto [from, to] = found.equal_range(ip);
    return std::any_of(from, to, [&](const auto& e) { return e.second == mac; });
  }

  // "run-<pid>-<serial>.holds"; a forked child writes its own.
  std::string FileName() const {
    return "run-" + std::to_string(getpid()) + "-" + std::to_string(serial) + ".holds";
  }

  bool Stopped() const {
    const std::atomic<bool>* f = stop.load();
    return f && f->load();
  }

  // Rewrites the file from holds (or removes it when nothing is held).
  void WriteHolds() {
    if (fd >= 0 && pid != getpid()) {  // inherited through fork: not ours
      ::close(fd);
      fd = -1;
    }
    const std::string path = RunDir() + "/" + FileName();
    if (holds.empty()) {
      if (fd >= 0) {
        ::unlink(path.c_str());
        ::close(fd);
        fd = -1;
      }
      return;
    }
    if (fd < 0) {
      if (!EnsureRunDir()) return;
      ::unlink(path.c_str());  // a dead run with the same pid left it
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
      if (fd < 0) return;
      pid = getpid();
      ::flock(fd, LOCK_SH);
    }
    std::string text;
    for (const auto& [ip, h] : holds) text += HoldLine(ip, h);
    if (::ftruncate(fd, 0) != 0 ||
        ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
      ORV_TRACE("cannot write the record of held device entries");
  }
};

namespace {

// Removes what the program made for dest, if nobody alive holds it any more.
int DropOwnEntries(nl_sock* sk, uint32_t dest, const Hold& h) {
  int removed = 0;
  if (h.ownRoute && RoutesDelete(dest) == 0) ++removed;
  std::string mac;
  if (h.ownNeigh && h.ifindex > 0 && PermanentNeigh(sk, h.ifindex, dest, &mac) && mac == h.mac)
    DeleteNeigh(sk, h.ifindex, dest);
  return removed;
}

bool HeldBy(const std::vector<OtherHold>& others, uint32_t ip) {
  return std::any_of(others.begin(), others.end(), [&](const OtherHold& o) { return o.ip == ip; });
}

// Entries of dead runs go unless another live run (or `own`) holds them.
int CleanUpDead(nl_sock* sk, const std::vector<OtherHold>& live, const std::vector<OtherHold>& dead,
                const std::map<uint32_t, Hold>* own) {
  int removed = 0;
  for (const auto& d : dead) {
    if (HeldBy(live, d.ip) || (own && own->count(d.ip))) continue;
    removed += DropOwnEntries(sk, d.ip, d.hold);
  }
  return removed;
}

// Gives up the hold on ip; the entries go when nobody else holds them.
void ReleaseHold(std::map<uint32_t, Hold>& holds, nl_sock* sk, const std::vector<OtherHold>& live,
                 uint32_t ip) {
  auto it = holds.find(ip);
  if (it == holds.end()) return;
  const Hold h = it->second;
  holds.erase(it);
  if (sk && !HeldBy(live, ip)) DropOwnEntries(sk, ip, h);
}

}  // namespace

namespace {
std::atomic<int> g_serial{0};
}  // namespace

DeviceRoutes::DeviceRoutes() : st_(std::make_unique<State>()) { st_->serial = ++g_serial; }

DeviceRoutes::~DeviceRoutes() { ReleaseAll(); }

void DeviceRoutes::SetWaitStop(const std::atomic<bool>* stop) { st_->stop.store(stop); }
const std::atomic<bool>* DeviceRoutes::WaitStop() const { return st_->stop.load(); }

void DeviceRoutes::SetFoundDevices(const std::vector<std::pair<std::string, std::string>>& addressAndMac) {
  std::lock_guard<std::recursive_mutex> guard(st_->mutex);
  st_->found.clear();
  for (const auto& [ip, mac] : addressAndMac)
    if (uint32_t a = 0; ParseIPv4(ip, &a)) st_->found.emplace(a, mac);
}

std::vector<tROUTENODE> DeviceRoutes::RouteNodeList() const {
  std::lock_guard<std::recursive_mutex> guard(st_->mutex);
  return st_->nodes;
}

// Long by choice: one decision under one lock of the tables, whose steps
// (other runs' holds, the neighbour entry, the route) must be read in order.
bool DeviceRoutes::AddDeviceRoute(const std::string& localIP, const std::string& deviceIP,
                                  const std::string& macText, std::string* error, int waitMs) {
  ORV_TRACE("AddDeviceRoute");
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    ORV_TRACE("AddDeviceRoute: " + why);
    return false;
  };
  uint32_t device = 0, local = 0;
  if (!ParseIPv4(deviceIP, &device)) return fail("'" + deviceIP + "' is not an IPv4 address");
  // A search answer can claim any address; these must never be redirected.
  if (std::string why; IsClaimedAddress(device, &why)) return fail(why);
  if (!ParseIPv4(localIP, &local)) return fail("'" + localIP + "' is not a host interface address");
  if (!macText.empty() && !ParseMacText(macText, std::array<uint8_t, 6>().data()))
    return fail("'" + macText + "' is not a MAC address");
  uint32_t ifMask = 0;
  const int ifindex = InterfaceOf(local, &ifMask);
  if (ifindex < 0) return fail("no host interface has the address " + localIP);

  State& st = *st_;
  std::lock_guard<std::recursive_mutex> guard(st.mutex);
  if (!CanChangeRoutes()) {
    // The host reaches a device on its own subnet by its ordinary ARP; only
    // a device outside it needs entries this run may not make.
    if ((device & ifMask) == (local & ifMask)) {
      st.nodes.push_back({localIP, deviceIP, ""});
      return true;
    }
    return fail("cannot add the route to " + deviceIP + ", which is outside the host interface's subnet " +
                IPToText(local & ifMask) + "/" + std::to_string(PrefixOfMask(ifMask)) + ": " + RouteRightsHint());
  }
  if (auto it = st.holds.find(device);
      it != st.holds.end() && it->second.mac == macText && it->second.local == localIP) {
    ++it->second.count;  // held already
    st.nodes.push_back({localIP, deviceIP, macText});
    return true;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(waitMs, 0));
  bool said = false;
  for (;;) {
    std::optional<TablesLock> lock(std::in_place, st.stop.load());
    if (!lock->Locked())
      return fail(st.Stopped() ? "stopped while waiting for the route lock"
                                : "the route lock " + RunDir() + "/tables.lock could not be taken");
    int err = 0;
    nl::Sock sk = nl::Connect(&err);
    if (!sk) return fail("netlink: " + NlText(err));
    std::vector<OtherHold> dead;
    const std::vector<OtherHold> live = OtherHolds(&dead, st.FileName());
    CleanUpDead(sk.get(), live, dead, &st.holds);
    // Another live run holds this address for another device: its ARP entry
    // decides which one answers, so it is never taken away under that run.
    const OtherHold* rival = nullptr;
    for (const auto& o : live)
      if (o.ip == device && o.hold.mac != macText) rival = &o;
    if (rival) {
      const std::string who = "another run of the program (pid " + std::to_string(rival->pid) + ") uses " +
                              deviceIP + " for the device " + (rival->hold.mac.empty() ? "-" : rival->hold.mac);
      if (std::chrono::steady_clock::now() >= deadline || st.Stopped()) return fail(who);
      if (!said) Notice("waiting: " + who);
      said = true;
      lock.reset();
      ::usleep(200 * 1000);
      continue;
    }
    // The address switches to another device (the window's tree), or to
    // another interface: what was made for the old one goes first.
    if (st.holds.count(device)) {
      ReleaseHold(st.holds, sk.get(), live, device);
      st.nodes.erase(std::remove_if(st.nodes.begin(), st.nodes.end(),
                                    [&](const tROUTENODE& n) { return n.szDeviceIP == deviceIP; }),
                     st.nodes.end());
    }
    Hold h;
    h.local = localIP;
    h.mac = macText;
    h.ifindex = ifindex;
    const bool shared = HeldBy(live, device);  // the same device, held by another live run
    bool addedNeigh = false;
    if (!macText.empty()) {
      std::string there;
      if (PermanentNeigh(sk.get(), ifindex, device, &there)) {
        if (there != macText)
          return fail(deviceIP + " already has a permanent ARP entry for " + there +
                      " that the program did not make; the device " + macText + " cannot be reached");
        // Kept as it is: the program's if a live run made it, else somebody else's.
        for (const auto& o : live)
          if (o.ip == device && o.hold.ownNeigh) h.ownNeigh = true;
      } else if (const std::string known = KnownNeighMac(sk.get(), ifindex, device);
                 !known.empty() && known != macText && !st.IsFoundDevice(device, known)) {
        // A machine of the LAN already answers at this address: a device
        // claiming it must not take its traffic.
        return fail(deviceIP + " is in use on this LAN by " + known +
                    " (the host's neighbour table), which is not a device the search found; no entry is made "
                    "for the device " + macText);
      } else {
        const int rc = ArpAdd(device, local, macText);
        if (rc < 0) return fail("cannot add the ARP entry for " + deviceIP + ": " + NlText(rc));
        h.ownNeigh = addedNeigh = true;
      }
    }
    std::vector<uint8_t> protocols;
    if (!RouteProtocolsTo(sk.get(), device, &protocols)) return fail("cannot read the route table");
    const bool foreign = std::any_of(protocols.begin(), protocols.end(),
                                     [](uint8_t p) { return p != RTPROT_ORVISTAR; });
    if (foreign) {
      h.ownRoute = false;  // somebody else's route leads there: used as it is
    } else if (!protocols.empty()) {
      h.ownRoute = true;   // the program's: another live run's, or left by a dead one
    } else {
      const int rc = RouteAdd(device, kAllOnes, local, local, DEVICE_ROUTE_METRIC, RTPROT_ORVISTAR);
      if (rc < 0) {
        if (addedNeigh && !shared) DeleteNeigh(sk.get(), ifindex, device);
        return fail("cannot add the route to " + deviceIP + ": " + NlText(rc));
      }
      h.ownRoute = true;
    }
    h.count = 1;
    st.holds[device] = h;
    st.WriteHolds();
    st.nodes.push_back({localIP, deviceIP, macText});
    return true;
  }
}

bool DeviceRoutes::RemoveDeviceRoute(const std::string& deviceIP) {
  ORV_TRACE("RemoveDeviceRoute");
  State& st = *st_;
  std::lock_guard<std::recursive_mutex> guard(st.mutex);
  auto it = std::find_if(st.nodes.begin(), st.nodes.end(),
                         [&](const tROUTENODE& n) { return n.szDeviceIP == deviceIP; });
  if (it == st.nodes.end()) return false;
  st.nodes.erase(it);
  uint32_t device = 0;
  auto h = ParseIPv4(deviceIP, &device) ? st.holds.find(device) : st.holds.end();
  if (h == st.holds.end()) return true;
  if (--h->second.count > 0) return true;  // still recorded here
  TablesLock lock;
  int err = 0;
  nl::Sock sk = nl::Connect(&err);
  const std::vector<OtherHold> live = OtherHolds(nullptr, st.FileName());
  ReleaseHold(st.holds, sk.get(), live, device);  // also without the lock: never leave our entries behind
  st.WriteHolds();
  return true;
}

void DeviceRoutes::RemoveAllDeviceRoutes() { ReleaseAll(); }

void DeviceRoutes::ReleaseAll() {
  ORV_TRACE("RemoveAllDeviceRoutes");
  State& st = *st_;
  std::lock_guard<std::recursive_mutex> guard(st.mutex);
  st.nodes.clear();
  if (st.holds.empty()) return;
  TablesLock lock;
  int err = 0;
  nl::Sock sk = nl::Connect(&err);
  const std::vector<OtherHold> live = OtherHolds(nullptr, st.FileName());
  while (!st.holds.empty()) ReleaseHold(st.holds, sk.get(), live, st.holds.begin()->first);
  st.WriteHolds();
}

bool CanChangeRoutes() {
  __user_cap_header_struct hdr{};
  hdr.version = _LINUX_CAPABILITY_VERSION_3;
  hdr.pid = 0;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &hdr, data) != 0) return false;
  return (data[CAP_TO_INDEX(CAP_NET_ADMIN)].effective & CAP_TO_MASK(CAP_NET_ADMIN)) != 0;
}

std::string RouteRightsHint() {
  return "Changing routes and ARP entries needs the CAP_NET_ADMIN capability: run the program "
         "as root, or grant it once with \"sudo setcap cap_net_admin+ep <program>\". Devices "
         "outside the host's subnets stay unreachable until then.";
}

int RemoveStaleDeviceRoutes(const std::atomic<bool>* stop) {
  ORV_TRACE("RemoveStaleDeviceRoutes");
  TablesLock lock(stop);  // a clean-up a stopped run may skip
  if (!lock.Locked()) return 0;
  int err = 0;
  nl::Sock sk = nl::Connect(&err);
  if (!sk) return 0;
  std::vector<OtherHold> dead;
  const std::vector<OtherHold> live = OtherHolds(&dead);
  int removed = CleanUpDead(sk.get(), live, dead, nullptr);
  // Routes of the program's own protocol that no live run holds have lost
  // their owner (a record that vanished); no neighbour entry goes without one.
  nl::Cache cache;
  if (AllocRouteCache(sk.get(), &cache) == 0) {
    for (auto& r : PickRoutes(cache.get(), [&](rtnl_route*, const RouteView& v) {
           return v.protocol == RTPROT_ORVISTAR && !HeldBy(live, v.dest);
         })) {
      if (rtnl_route_delete(sk.get(), r.get(), 0) == 0) ++removed;
    }
  }
  return removed;
}

bool ListTaggedRoutes(std::vector<TaggedRoute>* out) {
  ORV_TRACE("ListTaggedRoutes");
  int err = 0;
  nl::Sock sk = nl::Connect(&err);
  if (!sk) return false;
  nl::Cache routes, links, neighs;
  if (AllocRouteCache(sk.get(), &routes) < 0) return false;
  nl_cache* raw = nullptr;
  if (rtnl_link_alloc_cache(sk.get(), AF_UNSPEC, &raw) >= 0) links.reset(raw);
  raw = nullptr;
  if (rtnl_neigh_alloc_cache(sk.get(), &raw) >= 0) neighs.reset(raw);

  for (nl_object* o = nl_cache_get_first(routes.get()); o; o = nl_cache_get_next(o)) {
    auto* r = reinterpret_cast<rtnl_route*>(o);
    RouteView v;
    if (!ViewOf(r, &v)) continue;
    if (v.protocol != RTPROT_ORVISTAR && v.protocol != RTPROT_ORVISTAR_OPERATOR) continue;
    TaggedRoute t;
    t.szDeviceIP = IPToText(v.dest);
    t.nIfIndex = v.ifindex;
    t.nProtocol = v.protocol;
    t.nMetric = rtnl_route_get_priority(r);
    uint32_t src = 0;
    if (nl::Ipv4Of(rtnl_route_get_pref_src(r), &src)) t.szSource = IPToText(src);
    char name[IFNAMSIZ + 1] = {};
    if (links && rtnl_link_i2name(links.get(), v.ifindex, name, sizeof name - 1)) t.szInterface = name;
    IsPermanent(neighs.get(), v.ifindex, v.dest, &t.szMAC);
    out->push_back(std::move(t));
  }
  return true;
}

HostStatus AddOperatorRoute(const std::string& localIP, const std::string& deviceIP,
                            const std::string& macText) {
  ORV_TRACE("AddOperatorRoute");
  using Code = HostStatus::Code;
  uint32_t device = 0, local = 0;
  if (!ParseIPv4(deviceIP, &device)) return HostStatus::Fail(Code::Invalid, "'" + deviceIP + "' is not an address");
  if (!ParseIPv4(localIP, &local)) return HostStatus::Fail(Code::Invalid, "'" + localIP + "' is not an address");
  // By hand as from a search answer: never an address the host relies on.
  if (std::string why; IsClaimedAddress(device, &why)) return HostStatus::Fail(Code::Invalid, why);
  if (!macText.empty()) {
    uint32_t mask = 0;
    const int ifindex = InterfaceOf(local, &mask);
    if (ifindex < 0) return StatusOfNl(ifindex);
    int err = 0;
    nl::Sock sk = nl::Connect(&err);
    if (!sk) return StatusOfNl(err);
    if (const std::string known = KnownNeighMac(sk.get(), ifindex, device); !known.empty() && known != macText)
      return HostStatus::Fail(Code::InUse, deviceIP + " is in use on this LAN by " + known +
                                               " (the host's neighbour table)");
  }
  bool arp = false;
  if (!macText.empty()) {
    if (const int rc = ArpAdd(device, local, macText); rc < 0) return StatusOfNl(rc);
    arp = true;
  }
  const int rc = RouteAdd(device, kAllOnes, local, local, DEVICE_ROUTE_METRIC, RTPROT_ORVISTAR_OPERATOR);
  if (rc < 0 && arp) ArpDelete(device, local, macText);
  return StatusOfNl(rc);
}

HostStatus RemoveTaggedRoutesTo(const std::string& deviceIP, int* removed) {
  ORV_TRACE("RemoveTaggedRoutesTo");
  *removed = 0;
  uint32_t device = 0;
  if (!ParseIPv4(deviceIP, &device))
    return HostStatus::Fail(HostStatus::Code::Invalid, "'" + deviceIP + "' is not an address");
  int err = 0;
  nl::Sock sk = nl::Connect(&err);
  if (!sk) return StatusOfNl(err);
  nl::Cache cache;
  if ((err = AllocRouteCache(sk.get(), &cache)) < 0) return StatusOfNl(err);
  auto routes = PickRoutes(cache.get(), [&](rtnl_route*, const RouteView& v) {
    return v.dest == device &&
           (v.protocol == RTPROT_ORVISTAR || v.protocol == RTPROT_ORVISTAR_OPERATOR);
  });
  return StatusOfNl(DeleteRoutesAndNeighbours(sk.get(), routes, removed));
}

}  // namespace orv
