// The device commands' names, summaries and help texts: restart, reset,
// locate, unlock, set-ip, upgrade, export and import, all run by
// RunDeviceCommand (cmd_device.cpp).
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/device_plan.h"

namespace orv::cli {
namespace {

const char kCommon[] =
    "Devices (found with a search on the interface first, as the window finds them):\n"
    "  --mac MAC             a device by its MAC address (repeatable; 00-0A-1B-2C-3D-4E,\n"
    "                        00:0a:1b:2c:3d:4e or 000a1b2c3d4e)\n"
    "  --all                 every device the search finds\n"
    "Options:\n"
    "  --password-file FILE  passwords to try: lines MAC,PASSWORD (a device's own) and\n"
    "                        lines with a password alone (tried in order after the\n"
    "                        default, for devices without a line); # comments. FILE\n"
    "                        must be mode 600 or stricter; - reads standard input\n"
    "  --ask-password        ask on the terminal for each device that refuses\n"
    "  --password PW         device password instead of the default; the process list\n"
    "                        shows it to every user: prefer --password-file\n"
    "  --nic ADDR            host interface to search on and route through\n"
    "                        (default: the \"NIC_IP\" setting)\n"
    "  --cycles T            search length in one-second rounds (default: \"Search_Timeout\")\n"
    "  --timeout MS          connect and restart time limit (default: \"Socket Timeout\")\n"
    "  --operation-timeout S longest one device's operation may take, 0 for no limit\n"
    "                        (default: \"Operation Timeout\", 1800 s)\n"
    "  --json                print the results as JSON on stdout\n"
    "  --jobs N              serve up to N devices at once (1-64, default 1); devices\n"
    "                        that share an address still go one after the other\n"
    "  --report FILE         write the per-device results to FILE (.csv or .json)\n"
    "  --only-failed REPORT  the devices whose result in REPORT (from --report) was\n"
    "                        not a success, instead of --mac/--all\n"
    "  --canary N            run the first N devices alone; the rest only when all N\n"
    "                        succeeded\n"
    "  --max-failures N      start no further device once N devices failed\n"
    "  --no-verify           (restart, reset, upgrade, import, set-ip) take the device's\n"
    "                        acknowledgement as success instead of seeing it back\n"
    "  --verify-timeout S    how long a restarting device is looked for with the search\n"
    "                        (default: \"Verify Timeout\", 90 s)\n"
    "\n"
    "Prints one line per device as it finishes: MAC, address, \"Success\" or \"Fail\"\n"
    "and the numeric result (a failed login says \"password refused\" or \"no\n"
    "connection\"; a password other than the default names where it came from, never\n"
    "itself); progress, the restart countdown of each device and a summary go to stderr.\n"
    "ORVISTAR_PASSWORD in the environment is tried for every device after its own line.\n"
    "Each device gets a host route (and static ARP entry) for its turn, removed when\n"
    "the turn ends. Every device operation is added to the\n"
    "operations log (see `orvistarctl log`).\n"
    "A command that ends in a restart succeeds when the search sees the device back\n"
    "as asked: \"Success (back after 23 s)\", \"Success (verified at ADDR)\" or, for an\n"
    "upgrade, \"Success (verified 3.1.4)\"; else \"Fail (not back within 90 s)\" and the\n"
    "like, result 80. Devices a --canary or --max-failures kept from their turn are\n"
    "reported \"Not started\" (exit 1).\n"
    "Ctrl-C (or SIGTERM, SIGHUP) starts no further device and waits for those under\n"
    "way; a second one aborts them (reported \"Interrupted\"). Devices a stop kept\n"
    "from their turn are reported \"Not started\".\n"
    "Exit status: 0 every device succeeded, 1 some device failed or was not found,\n"
    "2 bad arguments or input (nothing contacted), 3 stopped.\n";

std::string Help(const std::string& usage, const std::string& what) {
  return "Usage: orvistarctl " + usage + "\n\n" + what + "\n\n" + kCommon;
}

CliCommand regRestart{{"restart", "restart devices",
                       Help("restart (--mac MAC... | --all) [OPTIONS]",
                            "Restarts each device and waits for its restart countdown, then 2 s.\n"
                            "Results: 0 success, 4 no connection or password refused, 2 restart refused."),
                       [](const std::vector<std::string>& a) { return RunDeviceCommand(BatchOp::Restart, "restart", a); }}};
CliCommand regReset{{"reset", "reset devices to factory defaults",
                     Help("reset (--mac MAC... | --all) [--yes] [OPTIONS]",
                          "Resets each device to its factory defaults (address, password, configuration)\n"
                          "and waits for its restart, then 2 s. Asks for confirmation on a terminal;\n"
                          "needs --yes when standard input is not a terminal.\n"
                          "Results: 0 success, 4 no connection or password refused, 3 reset refused."),
                     [](const std::vector<std::string>& a) { return RunDeviceCommand(BatchOp::Reset, "reset", a); }}};
CliCommand regLocate{{"locate", "make devices show where they are",
                      Help("locate (--mac MAC... | --all) [--value N] [OPTIONS]",
                           "Writes the locate value N (0-65535, default 0x0100) to each device.\n"
                           "Results: 0 success, 4 no connection or password refused, 7 locate refused."),
                      [](const std::vector<std::string>& a) { return RunDeviceCommand(BatchOp::Locate, "locate", a); }}};
CliCommand regUnlock{{"unlock", "check the password of devices",
                      Help("unlock (--mac MAC... | --all) [OPTIONS]",
                           "Logs in to each device with the passwords given (without any, with the\n"
                           "default password). Results: 0 accepted, 4 refused or not answered."),
                      [](const std::vector<std::string>& a) { return RunDeviceCommand(BatchOp::Unlock, "unlock", a); }}};
CliCommand regSetIp{{"set-ip", "give devices new IPv4 addresses",
                     Help("set-ip (MAC=ADDR... | --plan PLAN.csv [--dry-run]) [--yes] [OPTIONS]",
                          "Gives each listed device its new address and restarts it; the device is\n"
                          "done when it answers from there. Addresses are checked first and refused\n"
                          "(exit 2, nothing sent) when they are the host's own, a gateway of the host,\n"
                          "the network or broadcast address of one of its subnets, given twice, or kept\n"
                          "by another device found.\n"
                          "  --plan PLAN.csv  the site's address sheet: a header with \"mac\" and \"ip\"\n"
                          "                   columns (any order and case; further columns are kept\n"
                          "                   but not sent), comma or semicolon separated; every\n"
                          "                   problem is reported with its line before the search.\n"
                          "                   Plan lines no device answers for are \"not found\" (exit 1),\n"
                          "                   devices already there \"Skipped\", others not touched\n"
                          "  --dry-run        print what would be done; contact no device\n"
                          "Asks for confirmation on a terminal (saying when new addresses lie outside\n"
                          "the interface's subnet); needs --yes otherwise.\n"
                          "Results: 0 success, 4 no connection or password refused, 5 failed, 51 DHCP, 52 DHCPBOOTP,\n"
                          "53 BOOTP, 54 PPPOE (the device keeps its address), 80 not seen at the new address."),
                     [](const std::vector<std::string>& a) { return RunDeviceCommand(BatchOp::SetIp, "set-ip", a); }}};
CliCommand regUpgrade{{"upgrade", "send a firmware image to devices",
                       Help("upgrade FILE (--mac MAC... | --all | --only-failed REPORT) [OPTIONS]",
                            "Checks the firmware file (.q6p) and refuses a bad one before any device is\n"
                            "contacted; then sends it to each device (all of one model), which restarts.\n"
                            "Results: 0 success, 4 no connection or password refused, 1 transfer failed,\n"
                            "80 not back (or back with another revision than --expect-revision).\n"
                            "  --expect-revision R  the revision the devices must run afterwards (3.1.4);\n"
                            "                       devices that already run it are skipped (\"Skipped\")\n"
                            "  --force              send the image to those too"),
                       [](const std::vector<std::string>& a) { return RunDeviceCommand(BatchOp::Upgrade, "upgrade", a); }}};
CliCommand regExport{{"export", "save device configurations to text files",
                      Help("export (--dir DIR | --file FILE) (--mac MAC... | --all) [OPTIONS]",
                           "--dir writes one file per device named qx<model name's 2nd to 5th\n"
                           "characters>_<MAC>.txt, e.g. qx7710_... for K7710, qxrami_... for Tramix (existing\n"
                           "files are replaced); --file writes the one selected device to FILE.\n"
                           "Results: 0 success, 4 no connection or password refused, 5 length read failed, 6 transfer failed."),
                      [](const std::vector<std::string>& a) { return RunDeviceCommand(BatchOp::Export, "export", a); }}};
CliCommand regImport{{"import", "write a configuration text file into devices",
                      Help("import FILE (--mac MAC... | --all) [--update-network] [--yes] [OPTIONS]",
                           "Writes FILE into each device (all of one model; the file's MOD_TYPE must\n"
                           "match), which restarts. Network settings change only with --update-network\n"
                           "and a single device; otherwise NET_CONFIG_OVERWRITE is sent as 0.\n"
                           "Asks for confirmation on a terminal; needs --yes otherwise.\n"
                           "Results: 0 success, 4 no connection or password refused, 5 transfer failed."),
                      [](const std::vector<std::string>& a) { return RunDeviceCommand(BatchOp::Import, "import", a); }}};

}  // namespace
}  // namespace orv::cli
