/*
 * Checks new device addresses before they are given out: one text against the format and
 * device-address rules, and a run's changes against each other, a claim callback and the addresses
 * the search found. Also counts the new addresses outside a local interface's subnet.
 */
#include "batch/address_rules.h"

#include <arpa/inet.h>

#include <map>

#include "discovery/ip_check.h"
#include "host/interfaces.h"
#include "host/routes.h"

namespace orv {

// A nonzero code from CheckIPText is returned unchanged; a well-formed text that ParseIPText fails
// on or that IsDeviceAddress rejects gives kNotADeviceAddress.
int CheckIPAddress(const std::string& text) {
  const int code = CheckIPText(text, false);
  if (code != 0) return code;
  // Multicast, loopback, 0/8, class E and broadcast would lose the device.
  const auto n = ParseIPText(text);
  return n && IsDeviceAddress(htonl(*n)) ? 0 : kNotADeviceAddress;
}

std::string IPAddressRefusal(int code) {
  switch (code) {
    case 1: return "The IP address length is incorrect. Please check it.";
    case 5: return "The IP address format is illegal. Please check it.";
    case kNotADeviceAddress: return "The IP address cannot be given to a device.";
    default: return "The IP address format is incorrect. Please check it.";
  }
}

// Returns one line per refused change, each starting with "mac=address: ", and only the first
// failing check is reported for a change.
std::vector<std::string> RefusedNewAddresses(const std::vector<NewAddress>& changes,
                                             const std::vector<std::pair<std::string, std::string>>& found,
                                             const ClaimedAddressFn& claimed) {
  std::vector<std::string> refused;
  std::map<std::string, std::string> movedTo;  // MAC -> new address
  for (const auto& c : changes) movedTo[c.mac] = c.address;
  std::map<std::string, std::string> firstWith;  // new address -> MAC that has it
  for (const auto& c : changes) {
    const std::string what = c.mac + "=" + c.address + ": ";
    uint32_t a = 0;
    std::string why;
    if (!ParseIPv4(c.address, &a)) {
      refused.push_back(what + "not a dotted IPv4 address");
      continue;
    }
    if (claimed && claimed(a, &why)) {
      refused.push_back(what + why);
      continue;
    }
    // Only the first change that names an address keeps it; a later one is refused and names the
    // earlier MAC.
    if (auto [it, fresh] = firstWith.emplace(c.address, c.mac); !fresh) {
      refused.push_back(what + "the same address is given to " + it->second + " in this run");
      continue;
    }
    for (const auto& [ip, mac] : found) {
      if (ip != c.address || mac == c.mac) continue;
      const auto moved = movedTo.find(mac);
      // A found device holding this address does not block it when its own change moves it
      // elsewhere, so swapping two devices' addresses in one run passes.
      if (moved != movedTo.end() && moved->second != ip) continue;  // gives it up in this run
      refused.push_back(what + "the address of the device " + mac + " found by the search");
      break;
    }
  }
  return refused;
}

std::string OutsideSubnetWarning(uint32_t nic, uint32_t mask, const std::vector<std::string>& addresses) {
  int outside = 0;
  for (const auto& text : addresses) {
    uint32_t a = 0;
    if (ParseIPv4(text, &a) && (a & mask) != (nic & mask)) ++outside;
  }
  if (outside == 0) return "";
  int prefix = 0;
  for (uint32_t m = ntohl(mask); m & 0x80000000u; m <<= 1) ++prefix;
  const std::string subnet = IPToText(nic & mask) + "/" + std::to_string(prefix);
  return std::to_string(outside) + (outside == 1 ? " of the new addresses is" : " of the new addresses are") +
         " outside " + subnet + "; " + (outside == 1 ? "that device" : "those devices") +
         " will be reached through host routes";
}

// Empty when the interface text does not parse, the host tables cannot be read, or no row has that
// address.
std::string OutsideSubnetWarning(const std::string& nicText, const std::vector<std::string>& addresses) {
  uint32_t nic = 0;
  std::vector<HostAddrRow> table;
  if (!ParseIPv4(nicText, &nic) || !ReadHostTables(nullptr, &table)) return "";
  for (const auto& row : table)
    if (row.nAddr == nic) return OutsideSubnetWarning(nic, row.nMask, addresses);
  return "";
}

}  // namespace orv
