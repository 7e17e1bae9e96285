#include "batch/address_rules.h"

#include <arpa/inet.h>

#include <map>

#include "host/interfaces.h"

namespace orv {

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
    if (auto [it, fresh] = firstWith.emplace(c.address, c.mac); !fresh) {
      refused.push_back(what + "the same address is given to " + it->second + " in this run");
      continue;
    }
    for (const auto& [ip, mac] : found) {
      if (ip != c.address || mac == c.mac) continue;
      const auto moved = movedTo.find(mac);
      if (moved != movedTo.end() && moved->second != ip) continue;  // gives it up in this run
      refused.push_back(what + "the address of the device " + mac + " found by the search");
      break;
    }
  }
  return refused;
}

}  // namespace orv
