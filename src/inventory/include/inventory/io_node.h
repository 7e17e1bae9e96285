#pragma once
// The discovered-device record: what a search learned about one device, as
// the search hands it to the inventory.
#include <cstdint>
#include <string>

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

}  // namespace orv
