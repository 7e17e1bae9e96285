#pragma once
// What a program does to the host's interface, route and neighbour tables,
// in one place: the desktop program takes the system's, tests hand in
// recorders (they must not change the tables of the machine they run on).
// The device entries themselves go through the record NewRoutes makes.
#include <functional>
#include <memory>
#include <string>

#include "host/interfaces.h"
#include "host/routes.h"

namespace orv {

struct HostTables {
  // Entries runs that ended without clean-up left behind; the number removed.
  std::function<int()> RemoveStaleRoutes;
  // Reads the host's interfaces into the record; the chosen address.
  std::function<std::string(HostInterfaces&)> RefreshInterfaces;
  // A record of the device entries one owner (the window, a run) makes.
  std::function<std::unique_ptr<DeviceRoutes>()> NewRoutes;
  std::function<void(HostInterfaces&)> ReleaseInterfaces;
  std::function<bool()> CanChangeRoutes;

  // The host's own tables.
  static HostTables System();
};

}  // namespace orv
