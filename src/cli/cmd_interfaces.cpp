// orvistarctl interfaces: the host interface table and which one the program
// would work through. Read-only: the stored choice is shown, never rewritten.
#include <cstdio>
#include <iostream>

#include <nlohmann/json.hpp>

#include "cli/arg_parser.h"
#include "cli/cli.h"
#include "discovery/result_format.h"
#include "host/interfaces.h"
#include "host/settings.h"

namespace orv::cli {
namespace {

// Each label starts with the type's number so the table agrees with the JSON "type" value. Any
// other type still shows its number, followed by "other", for example 53 becomes "53 other".
std::string TypeText(uint32_t t) {
  switch (t) {
    case IF_TYPE_ETHERNET_CSMACD: return "6 Ethernet";
    case IF_TYPE_SOFTWARE_LOOPBACK: return "24 loopback";
    case IF_TYPE_IEEE80211: return "71 wireless";
    case IF_TYPE_PPP: return "23 PPP";
    case IF_TYPE_TUNNEL: return "131 tunnel";
    default: return std::to_string(t) + " other";
  }
}

// Statuses without a word here show only their number, so an unnamed status of 7 prints as "7".
std::string StatusText(uint32_t s) {
  switch (s) {
    case IF_OPER_STATUS_NON_OPERATIONAL: return "0 down";
    case IF_OPER_STATUS_DISCONNECTED: return "2 no-carrier";
    case IF_OPER_STATUS_OPERATIONAL: return "5 up";
    default: return std::to_string(s);
  }
}

// Read-only. NIC_IP is read and handed to ChooseNicIP, but the result is only printed and never
// stored. The exit status is kExitOk even when no interface is usable.
int RunInterfaces(const std::vector<std::string>& args) {
  bool json = false;
  ArgParser(std::string("interfaces")).Flag("--json", json).Parse(args);
  std::vector<tIPNODE> list;
  EnumHostInterfaces(list);
  // A missing setting reads as the empty default, and ChooseNicIP then decides on its own.
  const std::string stored = ReadRegString(szRegKeySystem, "NIC_IP", "");
  bool kept = false;
  // kept is set when the stored address was the one chosen. The notice at the end of the table
  // depends on it.
  const std::string chosen = ChooseNicIP(list, stored, &kept);

  if (json) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& n : list) {
      // An interface is marked chosen only if it is usable and its address matches. An unusable
      // interface with the same address as the chosen one is therefore not flagged.
      out.push_back({{"address", JsonText(n.szIP)},
                     {"description", JsonText(n.szDescr)},
                     {"type", n.nType},
                     {"status", n.nOperStatus},
                     {"usable", IsUsableInterface(n)},
                     {"chosen", IsUsableInterface(n) && n.szIP == chosen}});
    }
    // Returning here means the JSON output never carries the notices about no usable interface or
    // a replaced setting.
    std::cout << out.dump(2) << "\n";
    return kExitOk;
  }

  // The widths only pad. A longer address or description is not cut short, so it pushes the later
  // columns of its row to the right.
  std::printf("%-15s  %-28s  %-11s  %-12s  %-6s  %s\n", "ADDRESS", "DESCRIPTION", "TYPE", "STATUS",
              "USABLE", "CHOSEN");
  for (const auto& n : list) {
    std::printf("%-15s  %-28s  %-11s  %-12s  %-6s  %s\n", n.szIP.c_str(), n.szDescr.c_str(),
                TypeText(n.nType).c_str(), StatusText(n.nOperStatus).c_str(),
                IsUsableInterface(n) ? "yes" : "no",
                IsUsableInterface(n) && n.szIP == chosen ? "*" : "");
  }
  // An empty result means ChooseNicIP found no usable interface at all.
  if (chosen.empty()) {
    std::cout << "No usable interface: a search cannot start.\n";
  } else if (!kept) {
    std::cout << "Stored NIC_IP \"" << stored << "\" names no usable interface; " << chosen
              << " will be chosen and stored at the next start of the program.\n";
  }
  return kExitOk;
}

CliCommand reg{{"interfaces", "list the host's IPv4 interfaces and the chosen one",
                "Usage: orvistarctl interfaces [--json]\n\n"
                "Lists every host interface that has an IPv4 address, in interface-index\n"
                "order, with its lowest address, description, type, status, whether the\n"
                "program may use it (up and not the loopback) and which one it chooses:\n"
                "the stored NIC_IP setting when that names a usable interface, else the\n"
                "first usable one. The setting is not changed.\n\n"
                "  --json  a JSON array of objects with the keys address, description,\n"
                "          type and status (the numbers of the table), usable and chosen\n",
                RunInterfaces}};

}  // namespace
}  // namespace orv::cli
