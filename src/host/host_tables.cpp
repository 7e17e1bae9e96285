/*
 * Fills the HostTables hooks with functions acting on this machine's own tables.
 */
#include "host/host_tables.h"

namespace orv {

HostTables HostTables::System() {
  return {
      [] { return RemoveStaleDeviceRoutes(); },
      [](HostInterfaces& h) { return RefreshHostInterfaces(h); },
      [] { return std::make_unique<DeviceRoutes>(); },
      [](HostInterfaces& h) { ReleaseHostInterfaces(h); },
      [] { return orv::CanChangeRoutes(); },
  };
}

}  // namespace orv
