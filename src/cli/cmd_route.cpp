// orvistarctl route: static ARP entries and host routes to devices, by hand.
// Entries made here carry the operator tag, so the clean-up that runs when
// the program or a batch command starts leaves them alone; only
// `route remove` takes them away again.
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include <nlohmann/json.hpp>

#include "cli/arg_parser.h"
#include "cli/cli.h"
#include "common/safe_file.h"
#include "discovery/result_format.h"
#include "host/interfaces.h"
#include "host/routes.h"
#include "host/settings.h"

namespace orv::cli {
namespace {

// Throws UsageError, which the help gives as exit 2, for text that is not dotted IPv4 and for an
// address IsDeviceAddress rejects. Callers use it only as a check and keep working with the text.
uint32_t DeviceAddressArg(const std::string& text) {
  uint32_t a = 0;
  if (!ParseIPv4(text, &a)) throw UsageError("'" + text + "' is not a dotted IPv4 address");
  if (!IsDeviceAddress(a))
    throw UsageError("'" + text + "' is not a unicast device address");
  return a;
}

// A copy given cap_net_admin (or set-id) for an ordinary user changes the
// host's tables only through device runs, whose addresses come from the
// search and are checked; by hand, only root may.
bool RequireRights(const char* action) {
  // The refusal comes before the capability test. A raised-rights copy run by a non-root user is
  // stopped even though it could change the tables.
  if (SecureExecution() && ::getuid() != 0) {
    std::cerr << "route " << action << ": refused: this copy of the program runs with raised rights "
              << "(file capabilities or set-id) for a user other than root\n";
    return false;
  }
  // Without the needed rights, the hint text goes to stderr and the caller exits 1.
  if (CanChangeRoutes()) return true;
  std::cerr << RouteRightsHint() << "\n";
  return false;
}

// Adds one operator-tagged /32 route, plus an ARP entry when a MAC is given. Arguments are checked
// before rights, so bad input gives exit 2 even without CAP_NET_ADMIN.
int RunAdd(const std::vector<std::string>& args) {
  std::string nic, device, mac;
  std::vector<std::string> words;
  ArgParser("route add").Value("--nic", nic).Parse(args, &words);
  // At most two positional words are accepted, DEVICE-IP and an optional MAC. A third one is named
  // in the error.
  if (words.size() > 2) throw UsageError("unexpected argument '" + words[2] + "'");
  if (!words.empty()) device = words[0];
  if (words.size() > 1) mac = words[1];
  if (device.empty()) throw UsageError("route add needs DEVICE-IP");
  DeviceAddressArg(device);
  // The parsed bytes are only a check. The MAC text as typed is what AddOperatorRoute receives.
  uint8_t bytes[6];
  if (!mac.empty() && !ParseMacText(mac, bytes))
    throw UsageError("'" + mac + "' is not a MAC address of the form 00-1A-2B-3C-4D-5E");
  uint32_t nicAddr = 0;
  // The --nic value is only checked here. Whether a host interface owns that address is found out
  // by AddOperatorRoute, which answers NoInterface if none does.
  if (!nic.empty() && !ParseIPv4(nic, &nicAddr))
    throw UsageError("'" + nic + "' is not a dotted IPv4 address");

  // With no --nic, the interface is the one `orvistarctl interfaces` marks as chosen. nullptr is
  // passed because whether the setting was kept does not matter here.
  if (nic.empty()) {
    std::vector<tIPNODE> list;
    EnumHostInterfaces(list);
    nic = ChooseNicIP(list, ReadRegString(szRegKeySystem, "NIC_IP", ""), nullptr);
    if (nic.empty()) {
      std::cerr << "route add: no usable host interface (see orvistarctl interfaces)\n";
      return kExitFailed;
    }
  }
  if (!RequireRights("add")) return kExitFailed;
  const HostStatus st = AddOperatorRoute(nic, device, mac);
  // NoInterface gets its own message naming the address tried, whether it came from --nic or was
  // chosen.
  if (st.code == HostStatus::Code::NoInterface) {
    std::cerr << "route add: no host interface has the address " << nic << "\n";
    return kExitFailed;
  }
  if (!st.ok()) {
    std::cerr << "route add: " << st.text << "\n";
    return kExitFailed;
  }
  // The route text and, when given, the MAC are printed as the user typed them.
  std::cout << "Added host route " << device << "/32 through " << nic;
  if (!mac.empty()) std::cout << " with static ARP entry " << mac;
  std::cout << "\n";
  return kExitOk;
}

// Only dotted form is required, not IsDeviceAddress. Tagged routes to any address can therefore be
// removed.
int RunRemove(const std::vector<std::string>& args) {
  std::vector<std::string> words;
  ArgParser("route remove").Parse(args, &words);
  if (words.size() != 1) throw UsageError("route remove needs exactly one DEVICE-IP");
  uint32_t a = 0;
  if (!ParseIPv4(words[0], &a)) throw UsageError("'" + words[0] + "' is not a dotted IPv4 address");
  if (!RequireRights("remove")) return kExitFailed;
  int removed = 0;
  const HostStatus st = RemoveTaggedRoutesTo(words[0], &removed);
  if (!st.ok()) {
    std::cerr << "route remove: " << st.text << "\n";
    return kExitFailed;
  }
  // Finding nothing tagged counts as a failure (exit 1), so a mistyped address is not reported as
  // done.
  if (removed == 0) {
    std::cerr << "route remove: no route to " << words[0] << " carries this program's tag\n";
    return kExitFailed;
  }
  std::cout << "Removed " << removed << " route(s) to " << words[0] << "\n";
  return kExitOk;
}

// No rights are checked, because listing only reads the routing table.
int RunList(const std::vector<std::string>& args) {
  bool json = false;
  ArgParser("route list").Flag("--json", json).Parse(args);
  std::vector<TaggedRoute> routes;
  if (!ListTaggedRoutes(&routes)) {
    std::cerr << "route list: the routing table could not be read\n";
    return kExitFailed;
  }
  if (json) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& r : routes) {
      // Any protocol other than the operator tag is reported as "program".
      out.push_back({{"device", JsonText(r.szDeviceIP)},
                     {"interface", JsonText(r.szInterface)},
                     {"source", JsonText(r.szSource)},
                     {"metric", r.nMetric},
                     {"origin", r.nProtocol == RTPROT_ORVISTAR_OPERATOR ? "operator" : "program"},
                     {"mac", JsonText(r.szMAC)}});
    }
    std::cout << out.dump(2) << "\n";
    return kExitOk;
  }
  std::printf("%-15s  %-15s  %-15s  %-6s  %-8s  %s\n", "DEVICE", "INTERFACE", "SOURCE", "METRIC",
              "ORIGIN", "MAC");
  for (const auto& r : routes) {
    // Rows follow the order ListTaggedRoutes returns. The metric is unsigned and padded to six
    // characters.
    std::printf("%-15s  %-15s  %-15s  %-6u  %-8s  %s\n", r.szDeviceIP.c_str(),
                r.szInterface.c_str(), r.szSource.c_str(), r.nMetric,
                r.nProtocol == RTPROT_ORVISTAR_OPERATOR ? "operator" : "program", r.szMAC.c_str());
  }
  return kExitOk;
}

// Exits 0 whenever rights are present, including when nothing was stale and the count is 0.
int RunClean(const std::vector<std::string>& args) {
  ArgParser("route clean").Parse(args);
  if (!RequireRights("clean")) return kExitFailed;
  int n = RemoveStaleDeviceRoutes();
  std::cout << "Removed " << n << " stale route(s)\n";
  return kExitOk;
}

// The first word picks the action, and the remaining words go to its parser. An empty or unknown
// action is a usage error.
int RunRoute(const std::vector<std::string>& args) {
  if (args.empty()) throw UsageError("route needs add, remove, list or clean");
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "add") return RunAdd(rest);
  if (args[0] == "remove") return RunRemove(rest);
  if (args[0] == "list") return RunList(rest);
  if (args[0] == "clean") return RunClean(rest);
  throw UsageError("unknown route action '" + args[0] + "'");
}

CliCommand reg{
    {"route", "add, remove or list host routes and ARP entries to devices",
     "Usage: orvistarctl route add DEVICE-IP [MAC] [--nic ADDR]\n"
     "       orvistarctl route remove DEVICE-IP\n"
     "       orvistarctl route list [--json]\n"
     "       orvistarctl route clean\n\n"
     "add     makes DEVICE-IP reachable through the host interface ADDR (default:\n"
     "        the chosen interface, see orvistarctl interfaces): an on-link /32\n"
     "        route with metric 20 and, when MAC (00-1A-2B-3C-4D-5E) is given, a\n"
     "        permanent ARP entry. These entries stay until `route remove`.\n"
     "remove  deletes the routes to DEVICE-IP that carry this program's tag, with\n"
     "        their permanent ARP entries.\n"
     "list    shows the routes carrying this program's tag: ORIGIN \"operator\" for\n"
     "        entries made here, \"program\" for those of a running (or crashed)\n"
     "        program, with the ARP entry's MAC when there is one; --json prints\n"
     "        an array of objects (device, interface, source, metric, origin, mac).\n"
     "clean   removes \"program\" routes left by a run that ended without\n"
     "        clean-up (nothing while a program run is alive).\n\n"
     "add refuses the host's own addresses, its gateways, the network and broadcast\n"
     "addresses of its subnets, and an address the neighbour table knows under\n"
     "another MAC.\n"
     "Changing entries needs CAP_NET_ADMIN (root, or setcap cap_net_admin+ep); a copy\n"
     "with that capability run by another user than root refuses add, remove and\n"
     "clean (its device commands still add and remove their own entries).\n"
     "Exit status: 0 done, 1 failed, 2 bad arguments.\n",
     RunRoute}};

}  // namespace
}  // namespace orv::cli
