#pragma once
// The discovered-device record: what a search learned about one device, as
// the search hands it to the inventory.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace orv {

struct IONODE {
  int32_t nKind = 1;  // 1 = found by the search
  uint32_t nAPID = 0;
  uint32_t nHWID = 0;
  int32_t nModelIndex = -1;
  std::string szIP;
  std::string szMac;
  std::string szNetmask;
  std::string szGateway;
  std::string szRevision;
  std::string szLockMode;
  std::string szServerName;
};

// (address, MAC) of each record: what the device routes need to know of a
// search (DeviceRoutes::SetFoundDevices).
inline std::vector<std::pair<std::string, std::string>> FoundAddresses(const std::vector<IONODE>& found) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(found.size());
  for (const IONODE& n : found) out.emplace_back(n.szIP, n.szMac);
  return out;
}

}  // namespace orv
