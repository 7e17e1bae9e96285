// The netlink side of device entries: the primitives on routes and
// neighbour entries, and the address rules every entry is checked against.
#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <netlink/errno.h>

#include <algorithm>

#include "common/trace.h"
#include "host/interfaces.h"
#include "host/host_status.h"
#include "host/routes.h"
#include "route_internal.h"

namespace orv {
namespace detail {

int PrefixOfMask(uint32_t mask) {
  uint32_t m = ntohl(mask);
  int n = __builtin_popcount(m);
  // Only contiguous masks are prefixes.
  uint32_t expect = n == 0 ? 0 : (n == 32 ? kAllOnes : ~((1u << (32 - n)) - 1u));
  return m == expect ? n : -1;
}

// Reads address rows only, sorted by numeric address.
bool ReadAddrTable(std::vector<HostAddrRow>* rows) { return ReadHostTables(nullptr, rows); }

// Interface index that owns `local`, or a negative libnl code.
int InterfaceOf(uint32_t local, uint32_t* mask) {
  std::vector<HostAddrRow> table;
  // An unreadable table gives -NLE_FAILURE and an unknown address -NLE_NODEV, which StatusOfNl
  // reports as NoInterface.
  if (!ReadAddrTable(&table)) return -NLE_FAILURE;
  int index = 0;
  uint32_t m = 0;
  if (!FindInterfaceByAddress(table, local, &index, &m)) return -NLE_NODEV;
  if (mask) *mask = m;
  return index;
}

// Deletes the neighbour entry for dest on ifindex in whatever state it is, matched by interface
// and address only, and returns libnl's code.
int DeleteNeigh(nl_sock* sk, int ifindex, uint32_t dest) {
  nl::Neigh n(rtnl_neigh_alloc());
  nl::Addr dst = nl::Ipv4(dest);
  if (!n || !dst) return -NLE_NOMEM;
  rtnl_neigh_set_family(n.get(), AF_INET);
  rtnl_neigh_set_ifindex(n.get(), ifindex);
  rtnl_neigh_set_dst(n.get(), dst.get());
  return rtnl_neigh_delete(sk, n.get(), 0);
}

// Accepts only IPv4 routes to a single address (/32), which PickRoutes relies on to skip all
// others. ifindex comes from the first next hop, or stays 0 when there is none.
bool ViewOf(rtnl_route* r, RouteView* v) {
  if (rtnl_route_get_family(r) != AF_INET) return false;
  nl_addr* d = rtnl_route_get_dst(r);
  if (!d || nl_addr_get_prefixlen(d) != 32 || !nl::Ipv4Of(d, &v->dest)) return false;
  v->protocol = rtnl_route_get_protocol(r);
  v->ifindex = 0;
  if (rtnl_route_get_nnexthops(r) > 0)
    if (rtnl_nexthop* nh = rtnl_route_nexthop_n(r, 0)) v->ifindex = rtnl_route_nh_get_ifindex(nh);
  return true;
}


// *out is left unchanged when the dump fails, and the negative libnl code is returned.
int AllocRouteCache(nl_sock* sk, nl::Cache* out) {
  nl_cache* raw = nullptr;
  int rc = rtnl_route_alloc_cache(sk, AF_INET, 0, &raw);
  if (rc < 0) return rc;
  out->reset(raw);
  return 0;
}

// A null cache counts as no entry, so callers whose neighbour dump failed carry on without it.
// *mac is cleared and set only for a 6-byte link address, so a permanent entry may still give "".
bool IsPermanent(nl_cache* neighs, int ifindex, uint32_t dest, std::string* mac) {
  nl::Addr dst = nl::Ipv4(dest);
  if (!neighs || !dst) return false;
  nl::Neigh n(rtnl_neigh_get(neighs, ifindex, dst.get()));
  if (!n || !(rtnl_neigh_get_state(n.get()) & NUD_PERMANENT)) return false;
  if (mac) {
    mac->clear();
    nl_addr* ll = rtnl_neigh_get_lladdr(n.get());
    if (ll && nl_addr_get_len(ll) == 6)
      *mac = MacToText(static_cast<const uint8_t*>(nl_addr_get_binary_addr(ll)));
  }
  return true;
}

// Deletes the chosen routes and the permanent neighbour entries to the same
// address on the same interface. Returns 0 or the first error.
int DeleteRoutesAndNeighbours(nl_sock* sk, std::vector<nl::Route>& routes, int* removed) {
  nl_cache* rawNeigh = nullptr;
  nl::Cache neighs;
  // If the neighbour dump fails, neighs stays empty: routes are still deleted and only their
  // permanent entries stay behind.
  if (rtnl_neigh_alloc_cache(sk, &rawNeigh) >= 0) neighs.reset(rawNeigh);
  int first = 0;
  for (auto& r : routes) {
    RouteView v;
    ViewOf(r.get(), &v);
    int rc = rtnl_route_delete(sk, r.get(), 0);
    if (rc < 0) {
      if (first == 0) first = rc;
      continue;
    }
    if (removed) ++*removed;
    // A neighbour entry goes only after its route did, and the result of deleting it is not part
    // of the return value.
    if (v.ifindex > 0 && IsPermanent(neighs.get(), v.ifindex, v.dest, nullptr))
      DeleteNeigh(sk, v.ifindex, v.dest);
  }
  return first;
}

// Takes libnl codes of either sign.
std::string NlText(int rc) { return nl_geterror(rc < 0 ? -rc : rc); }

// The permanent entry for dest on ifindex, if any: *mac gets its MAC text.
bool PermanentNeigh(nl_sock* sk, int ifindex, uint32_t dest, std::string* mac) {
  nl_cache* raw = nullptr;
  // A fresh dump on each call, so the answer reflects the table as it is now; a failed dump reads
  // as no entry.
  if (rtnl_neigh_alloc_cache(sk, &raw) < 0) return false;
  nl::Cache neighs(raw);
  return IsPermanent(neighs.get(), ifindex, dest, mac);
}

// The MAC the neighbour table holds for dest on ifindex in any state that
// names a live machine (reachable, stale, delay, probe, permanent); "" when
// there is none.
std::string KnownNeighMac(nl_sock* sk, int ifindex, uint32_t dest) {
  nl_cache* raw = nullptr;
  if (rtnl_neigh_alloc_cache(sk, &raw) < 0) return "";
  nl::Cache neighs(raw);
  nl::Addr dst = nl::Ipv4(dest);
  if (!dst) return "";
  nl::Neigh n(rtnl_neigh_get(neighs.get(), ifindex, dst.get()));
  // Any state outside this mask, such as incomplete or failed, gives "".
  if (!n || !(rtnl_neigh_get_state(n.get()) & (NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT)))
    return "";
  nl_addr* ll = rtnl_neigh_get_lladdr(n.get());
  if (!ll || nl_addr_get_len(ll) != 6) return "";
  return MacToText(static_cast<const uint8_t*>(nl_addr_get_binary_addr(ll)));
}

// Protocols of the /32 routes to dest in the main table; false when unreadable.
bool RouteProtocolsTo(nl_sock* sk, uint32_t dest, std::vector<uint8_t>* out) {
  nl::Cache cache;
  if (AllocRouteCache(sk, &cache) < 0) return false;
  for (auto& r : PickRoutes(cache.get(), [&](rtnl_route* x, const RouteView& v) {
         return v.dest == dest && rtnl_route_get_table(x) == RT_TABLE_MAIN;
       })) {
    out->push_back(rtnl_route_get_protocol(r.get()));
  }
  return true;
}

}  // namespace detail

using namespace detail;

// Reads exactly the MacToText form: six two-digit hex bytes in either case, separated by dashes.
// Byte i starts at 3*i with its dash just before it, so "00-1A-2B-3C-4D-5E" takes 0x1A from
// text[3] and text[4]. mac is written only when the whole text parses.
bool ParseMacText(const std::string& text, uint8_t mac[6]) {
  if (text.size() != 17) return false;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  uint8_t out[6];
  for (int i = 0; i < 6; ++i) {
    const size_t p = static_cast<size_t>(i) * 3;
    if (i > 0 && text[p - 1] != '-') return false;
    int hi = hex(text[p]), lo = hex(text[p + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  std::copy(out, out + 6, mac);
  return true;
}

// Takes the first row holding local, and the broadcast address never matches. *index and *mask are
// untouched when false is returned.
bool FindInterfaceByAddress(const std::vector<HostAddrRow>& table, uint32_t local, int* index,
                            uint32_t* mask) {
  if (local == kAllOnes) return false;
  for (const auto& row : table) {
    if (row.nAddr == local) {
      *index = row.nIndex;
      *mask = row.nMask;
      return true;
    }
  }
  return false;
}

// Checks the address class first, then the host's own addresses with their subnets' network and
// broadcast addresses, then the gateways of IPv4 routes. The first hit returns true with *why
// naming the address and the reason. An unreadable address table skips the middle check; an
// unreadable route table returns false.
bool IsClaimedAddress(uint32_t addr, std::string* why) {
  auto say = [&](const std::string& text) {
    if (why) *why = IPToText(addr) + " " + text;
    return true;
  };
  if (!IsDeviceAddress(addr)) return say("is a multicast, loopback, broadcast or reserved address, not a device's");
  std::vector<HostAddrRow> table;
  if (ReadAddrTable(&table)) {
    for (const auto& row : table) {
      if (row.nAddr == addr) return say("is an address of this host, not a device's");
      // The network and broadcast addresses of a host subnet reach no single
      // machine (a /31 or /32 has neither).
      const int prefix = PrefixOfMask(row.nMask);
      if (prefix >= 0 && prefix <= 30 && (addr & row.nMask) == (row.nAddr & row.nMask)) {
        const uint32_t host = ntohl(addr) & ~ntohl(row.nMask);
        const std::string net = IPToText(row.nAddr & row.nMask) + "/" + std::to_string(prefix);
        if (host == 0) return say("is the network address of the host's subnet " + net);
        if (host == ~ntohl(row.nMask)) return say("is the broadcast address of the host's subnet " + net);
      }
    }
  }
  int err = 0;
  nl::Sock sk = nl::Connect(&err);
  nl::Cache cache;
  if (!sk || AllocRouteCache(sk.get(), &cache) < 0) return false;
  for (nl_object* o = nl_cache_get_first(cache.get()); o; o = nl_cache_get_next(o)) {
    auto* r = reinterpret_cast<rtnl_route*>(o);
    if (rtnl_route_get_family(r) != AF_INET) continue;
    for (int i = 0; i < rtnl_route_get_nnexthops(r); ++i) {
      uint32_t gw = 0;
      if (rtnl_nexthop* nh = rtnl_route_nexthop_n(r, i); nh && nl::Ipv4Of(rtnl_route_nh_get_gateway(nh), &gw) &&
                                                          gw == addr)
        return say("is a gateway of this host, not a device's");
    }
  }
  return false;
}

bool IsDeviceAddress(uint32_t addr) {
  const uint32_t h = ntohl(addr);
  const uint32_t first = h >> 24;
  // 0.0.0.0/8 (this network), 127/8 (loopback), 224/3 (multicast, reserved, broadcast).
  return first != 0 && first != 127 && first < 224;
}

namespace detail {

// Adds a permanent entry mapping device to the MAC on the interface that owns local. The address,
// the MAC and the interface are checked before any change, so a bad argument alters nothing. The
// old entry's delete result is ignored, because there may be no old entry.
int ArpAdd(uint32_t device, uint32_t local, const std::string& macText) {
  ORV_TRACE("AddStaticArpEntry");
  if (!IsDeviceAddress(device)) return -NLE_INVAL;
  uint8_t mac[6];
  // A MAC that does not parse would give the device a made-up link address.
  if (!ParseMacText(macText, mac)) return -NLE_INVAL;
  int index = InterfaceOf(local, nullptr);
  if (index < 0) return index;

  int err = 0;
  nl::Sock sk = nl::Connect(&err);
  if (!sk) return err;
  DeleteNeigh(sk.get(), index, device);  // replaces whatever entry the address had
  nl::Neigh n(rtnl_neigh_alloc());
  nl::Addr dst = nl::Ipv4(device);
  nl::Addr ll(nl_addr_build(AF_LLC, mac, sizeof mac));
  if (!n || !dst || !ll) return -NLE_NOMEM;
  rtnl_neigh_set_family(n.get(), AF_INET);
  rtnl_neigh_set_ifindex(n.get(), index);
  rtnl_neigh_set_dst(n.get(), dst.get());
  rtnl_neigh_set_lladdr(n.get(), ll.get());
  rtnl_neigh_set_state(n.get(), NUD_PERMANENT);
  return rtnl_neigh_add(sk.get(), n.get(), NLM_F_CREATE | NLM_F_REPLACE);
}

int ArpDelete(uint32_t device, uint32_t local, const std::string& macText) {
  ORV_TRACE("DeleteArpEntry");
  // The entry is found by interface and address; the MAC is not needed, so a
  // dynamic entry learnt for the address goes as well.
  if (device == 0 || device == kAllOnes) return -NLE_INVAL;
  int index = InterfaceOf(local, nullptr);
  if (index < 0) return index;
  int err = 0;
  nl::Sock sk = nl::Connect(&err);
  if (!sk) return err;
  return DeleteNeigh(sk.get(), index, device);
}

int RouteAdd(uint32_t dest, uint32_t mask, uint32_t nextHop, uint32_t ifAddr, uint32_t metric,
                 uint8_t protocol) {
  ORV_TRACE("AddHostRoute");
  if (dest == kAllOnes || nextHop == 0 || nextHop == kAllOnes || (dest & ~mask) != 0 ||
      ifAddr == kAllOnes)
    return -NLE_INVAL;
  // Only host routes: DeleteRoutesTo never removes anything wider.
  if (PrefixOfMask(mask) != 32 || !IsDeviceAddress(dest)) return -NLE_INVAL;
  uint32_t ifMask = 0;
  int index = InterfaceOf(ifAddr, &ifMask);
  if (index < 0) return index;
  if ((nextHop & ifMask) != (ifAddr & ifMask)) return -NLE_INVAL;

  int err = 0;
  nl::Sock sk = nl::Connect(&err);
  if (!sk) return err;
  nl::Route r(rtnl_route_alloc());
  nl::Addr dst = nl::Ipv4(dest, 32);
  nl::Addr src = nl::Ipv4(ifAddr);
  rtnl_nexthop* nh = rtnl_route_nh_alloc();
  // Until rtnl_route_add_nexthop takes nh, each early return has to free it by hand.
  if (!r || !dst || !src || !nh) {
    if (nh) rtnl_route_nh_free(nh);
    return -NLE_NOMEM;
  }
  rtnl_route_set_family(r.get(), AF_INET);
  rtnl_route_set_table(r.get(), RT_TABLE_MAIN);
  rtnl_route_set_type(r.get(), RTN_UNICAST);
  rtnl_route_set_scope(r.get(), RT_SCOPE_LINK);
  rtnl_route_set_protocol(r.get(), protocol);
  rtnl_route_set_priority(r.get(), metric);
  int rc = rtnl_route_set_dst(r.get(), dst.get());
  if (rc == 0) rc = rtnl_route_set_pref_src(r.get(), src.get());
  if (rc < 0) {
    rtnl_route_nh_free(nh);
    return rc;
  }
  // Linux refuses the host's own address as a gateway; the on-link route on
  // the interface that owns it is the same path.
  rtnl_route_nh_set_ifindex(nh, index);
  rtnl_route_add_nexthop(r.get(), nh);  // the route owns it from here
  return rtnl_route_add(sk.get(), r.get(), NLM_F_CREATE | NLM_F_REPLACE);
}

// Removes every /32 route to dest that carries RTPROT_ORVISTAR and lies outside the local table;
// routes of other protocols and neighbour entries stay. Every matching route is tried, and the
// first failure is returned.
int RoutesDelete(uint32_t dest) {
  ORV_TRACE("DeleteRoutesTo");
  if (dest == kAllOnes) return -NLE_INVAL;
  int err = 0;
  nl::Sock sk = nl::Connect(&err);
  if (!sk) return err;
  nl::Cache cache;
  if ((err = AllocRouteCache(sk.get(), &cache)) < 0) return err;
  auto routes = PickRoutes(cache.get(), [&](rtnl_route* r, const RouteView& v) {
    return v.dest == dest && v.protocol == RTPROT_ORVISTAR && rtnl_route_get_table(r) != RT_TABLE_LOCAL;
  });
  int first = 0;
  for (auto& r : routes) {
    int rc = rtnl_route_delete(sk.get(), r.get(), 0);
    if (rc < 0 && first == 0) first = rc;
  }
  return first;
}

HostStatus StatusOfNl(int rc) {
  if (rc >= 0) return {};
  // Codes not listed report Failed with libnl's message, and results of 0 or more give the default
  // HostStatus.
  HostStatus::Code code = HostStatus::Code::Failed;
  switch (-rc) {
    case NLE_INVAL: code = HostStatus::Code::Invalid; break;
    case NLE_NODEV: code = HostStatus::Code::NoInterface; break;
    case NLE_EXIST: code = HostStatus::Code::InUse; break;
    case NLE_PERM: code = HostStatus::Code::NotPermitted; break;
    default: break;
  }
  return {code, NlText(rc)};
}

}  // namespace detail

// The public entry operations run the primitives and turn libnl's code into a HostStatus.
HostStatus AddStaticArpEntry(uint32_t device, uint32_t local, const std::string& macText) {
  return StatusOfNl(ArpAdd(device, local, macText));
}

HostStatus DeleteArpEntry(uint32_t device, uint32_t local, const std::string& macText) {
  return StatusOfNl(ArpDelete(device, local, macText));
}

HostStatus AddHostRoute(uint32_t dest, uint32_t mask, uint32_t nextHop, uint32_t ifAddr, uint32_t metric,
                        uint8_t protocol) {
  return StatusOfNl(RouteAdd(dest, mask, nextHop, ifAddr, metric, protocol));
}

HostStatus DeleteRoutesTo(uint32_t dest) { return StatusOfNl(RoutesDelete(dest)); }

}  // namespace orv
