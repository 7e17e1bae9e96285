#pragma once
// What the parts of the route code share, inside src/host only: the record
// of which run holds which device entries (route_records.cpp), the netlink
// primitives (netlink_entries.cpp) and the policy over both (routes.cpp).
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "host/host_status.h"
#include "host/interfaces.h"
#include "netlink_util.h"

namespace orv::detail {

constexpr uint32_t kAllOnes = 0xFFFFFFFFu;

// ---- who holds which device entries ----

// One device address a record holds entries for.
struct Hold {
  std::string local, mac;  // host interface address; device MAC ("" : no ARP entry)
  int ifindex = 0;
  bool ownRoute = false;   // the route is the program's (proto 181), not somebody else's
  bool ownNeigh = false;   // the permanent entry is the program's
  int count = 0;           // records in RouteNodeList for this address
};

// Exclusive lock on the tables for one decision; waits at most 10 s, and not
// at all once the run is told to stop.
class TablesLock {
 public:
  // stop: once true it ends the wait (taking entries); releasing them always
  // waits, so a stopped run still cleans up after itself.
  explicit TablesLock(const std::atomic<bool>* stop = nullptr);
  ~TablesLock();
  TablesLock(const TablesLock&) = delete;
  TablesLock& operator=(const TablesLock&) = delete;
  bool Locked() const { return locked_; }

 private:
  int fd_ = -1;
  bool locked_ = false;
};

// The tables belong to a network namespace, so does the record of holders.
std::string RunDir();
// Makes RunDir() (and shares it with the group of its parent, where set up).
bool EnsureRunDir();
// One line of a record file.
std::string HoldLine(uint32_t ip, const Hold& h);

// An address held by another run.
struct OtherHold {
  pid_t pid = 0;
  uint32_t ip = 0;
  Hold hold;
};

// The holds of the other live runs; the files of dead runs are returned in
// *dead (and their files removed) so that the caller can clean up after them.
// own: the caller's file name, skipped.
std::vector<OtherHold> OtherHolds(std::vector<OtherHold>* dead, const std::string& own = {});

// ---- netlink primitives ----

int PrefixOfMask(uint32_t mask);  // -1 unless contiguous
bool ReadAddrTable(std::vector<HostAddrRow>* rows);
// Interface index that owns `local`, or a negative libnl code.
int InterfaceOf(uint32_t local, uint32_t* mask);
int DeleteNeigh(nl_sock* sk, int ifindex, uint32_t dest);
// A /32 IPv4 route and what it leads to.
struct RouteView {
  uint32_t dest = 0;
  int ifindex = 0;
  uint8_t protocol = 0;
};
bool ViewOf(rtnl_route* r, RouteView* v);
// Collects the routes of `cache` that `pick` accepts (with an extra reference).
template <class Pick>
std::vector<nl::Route> PickRoutes(nl_cache* cache, Pick pick) {
  std::vector<nl::Route> out;
  for (nl_object* o = nl_cache_get_first(cache); o; o = nl_cache_get_next(o)) {
    auto* r = reinterpret_cast<rtnl_route*>(o);
    RouteView v;
    if (!ViewOf(r, &v) || !pick(r, v)) continue;
    nl_object_get(o);
    out.emplace_back(r);
  }
  return out;
}
int AllocRouteCache(nl_sock* sk, nl::Cache* out);
bool IsPermanent(nl_cache* neighs, int ifindex, uint32_t dest, std::string* mac);
// Deletes the chosen routes and the permanent neighbour entries to the same
// address on the same interface. Returns 0 or the first error.
int DeleteRoutesAndNeighbours(nl_sock* sk, std::vector<nl::Route>& routes, int* removed);
std::string NlText(int rc);
// A libnl result as the host library reports it.
HostStatus StatusOfNl(int rc);
// The primitives behind the public entry operations, with libnl's codes
// (0 or negative), for the policy code that looks at them.
int ArpAdd(uint32_t device, uint32_t local, const std::string& macText);
int ArpDelete(uint32_t device, uint32_t local, const std::string& macText);
int RouteAdd(uint32_t dest, uint32_t mask, uint32_t nextHop, uint32_t ifAddr, uint32_t metric,
             uint8_t protocol);
int RoutesDelete(uint32_t dest);
// The permanent entry for dest on ifindex, if any: *mac gets its MAC text.
bool PermanentNeigh(nl_sock* sk, int ifindex, uint32_t dest, std::string* mac);
// The MAC the neighbour table holds for dest on ifindex in any state that
// names a live machine (reachable, stale, delay, probe, permanent); "" when
// there is none.
std::string KnownNeighMac(nl_sock* sk, int ifindex, uint32_t dest);
// Protocols of the /32 routes to dest in the main table; false when unreadable.
bool RouteProtocolsTo(nl_sock* sk, uint32_t dest, std::vector<uint8_t>* out);

}  // namespace orv::detail
