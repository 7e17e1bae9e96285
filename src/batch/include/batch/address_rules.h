#pragma once
// The addresses an IP change may give: whatever the typed text, never one
// that would break the LAN or strand a device.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace orv {

// The form of a new address as typed: 0 valid; 1 length; 2 a part above
// 255; 3 a character other than digit or "."; 4 not three dots; 5 all 0 or
// all 255; kNotADeviceAddress multicast, loopback, 0/8, class E or broadcast.
constexpr int kNotADeviceAddress = 20;
int CheckIPAddress(const std::string& text);
// The message of a CheckIPAddress code.
std::string IPAddressRefusal(int code);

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

// The confirmation's warning when new addresses lie outside the subnet of
// the host interface (nic, mask: network byte order): "2 of the new addresses
// are outside 10.77.0.0/24; those devices will be reached through host
// routes". Empty when none is.
std::string OutsideSubnetWarning(uint32_t nic, uint32_t mask, const std::vector<std::string>& addresses);
// The same for the host interface with the address nicText, its mask read
// from the host's tables (empty when the interface is not found).
std::string OutsideSubnetWarning(const std::string& nicText, const std::vector<std::string>& addresses);

}  // namespace orv
