#pragma once
// The addresses an IP change may give: whatever the typed text, never one
// that would break the LAN or strand a device.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace orv {

struct NewAddress {
  std::string mac;      // the device that gets it
  std::string address;  // dotted, already checked for its form
};

// Whether an address is one no device may have here, with the reason
// (IsClaimedAddress of the host's tables by default).
using ClaimedAddressFn = std::function<bool(uint32_t addr, std::string* why)>;

// One message per refused change, empty when every change may go ahead:
// an address no device may have (claimed: the host's own, its gateways, the
// network and broadcast addresses of its subnets), the same address for two
// devices of the run, and the address of another found device that keeps
// it (found: address and MAC of every device the search found; a device the
// run moves elsewhere gives its address up).
std::vector<std::string> RefusedNewAddresses(const std::vector<NewAddress>& changes,
                                             const std::vector<std::pair<std::string, std::string>>& found,
                                             const ClaimedAddressFn& claimed);

}  // namespace orv
