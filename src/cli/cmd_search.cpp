// orvistarctl search: one device search on the chosen interface, printed as
// a table or as JSON. Reads the settings, never writes them.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "batch/plan.h"
#include "cli/arg_parser.h"
#include "cli/cli.h"
#include "common/safe_file.h"
#include "common/trace.h"
#include "discovery/answer_handler.h"
#include "discovery/ip_check.h"
#include "discovery/result_format.h"
#include "discovery/search_engine.h"
#include "discovery/udp_transport.h"
#include "host/interfaces.h"
#include "host/settings.h"
#include "inventory/name_tables.h"

namespace orv::cli {
namespace {

// The stored search length, with a warning when it had to be capped.
int SearchRoundsWarned() {
  // The search length comes from the stored setting. If it had to be capped, StoredSearchRounds
  // fills warning, and that goes to stderr before the search starts.
  std::string warning;
  const int rounds = StoredSearchRounds(&warning);
  if (!warning.empty()) std::fprintf(stderr, "warning: %s\n", warning.c_str());
  return rounds;
}


const char kHelp[] =
    "Usage: orvistarctl search [OPTIONS]\n"
    "\n"
    "Broadcasts the device search on one host interface and lists the K7710 and\n"
    "Tramix 4410 RTUs that answer, in the order they were found. The settings are\n"
    "only read, never written.\n"
    "\n"
    "Options:\n"
    "  --nic ADDR            IPv4 address of the host interface to search on\n"
    "                        (default: the \"NIC_IP\" setting while it names a usable\n"
    "                        interface, else the first usable interface)\n"
    "  --cycles T            length of the search in one-second rounds, at least 1\n"
    "                        (default: the \"Search_Timeout\" setting, 3); the request\n"
    "                        is broadcast T/2+1 times\n"
    "  --range START-END     list only devices whose reported address lies between\n"
    "                        START and END inclusive (a device reporting 0.0.0.0 is\n"
    "                        judged by 0.0.0.0)\n"
    "  --subnet START/MASK   list only devices in the network of START under MASK,\n"
    "                        e.g. 192.168.127.1/255.255.255.0\n"
    "  --family FAMILY       search the family k7710 or 4410; repeat for both\n"
    "                        (default: both)\n"
    "  --json                print a JSON array of objects with the keys server_name,\n"
    "                        model, ip, mac, netmask, gateway, firmware and lock\n"
    "                        (\"Lock\" or \"Unlock\") instead of the table\n"
    "  --csv FILE            also write the devices to FILE as a sheet (name, model,\n"
    "                        mac, ip, netmask, gateway, firmware) that loads back as\n"
    "                        an address plan: fill in the new addresses and give it\n"
    "                        to set-ip --plan\n"
    "  --default-rcvbuf      keep the kernel's default socket receive buffer instead\n"
    "                        of asking for 4 MiB (for comparison benchmarks)\n"
    "  -h, --help            show this help\n"
    "\n"
    "The table has the columns #, Server Name, Model, IP Address, MAC Address,\n"
    "Subnet Mask, Gateway and Firmware Ver.; control characters and bytes that are\n"
    "not UTF-8 in server names are shown as \\xNN.\n"
    "\n"
    "Exit status: 0 search done (also when nothing was found), 1 the search could\n"
    "not run (no interface address, socket or bind failure, no request sent; the\n"
    "reason goes to stderr), 2 bad arguments, 3 interrupted (what was found so far\n"
    "is printed).\n";

// The interface a search uses when none is given.

std::atomic<bool> g_interrupted{false};  // the search's stop source

// The handler only sets the flag. The engine sees it through the stop token given in RunSearch.
extern "C" void OnInterrupt(int) { g_interrupted = true; }

// Checks an address field; throws the message the search dialog would show.
uint32_t CheckedAddress(const std::string& raw, const char* which) {
  // Surrounding blanks are trimmed first, so the text shown in errors and the text checked are the
  // same.
  const std::string text = TrimIPText(raw);
  int code = CheckIPText(text, false);
  // The check takes an empty part as 0 ("10.0..1"); such a text still
  // cannot be read as an address.
  if (code == IPTEXT_OK && !ParseIPText(text)) code = IPTEXT_NOT_FOUR_PARTS;
  if (code != IPTEXT_OK) {
    throw UsageError(std::string(IsIllegalIPTextCode(code) ? "Illegal " : "Invalid ") + which +
                     " IP address '" + text + "' (code " + std::to_string(code) + ")");
  }
  // The numeric form is what the filter compares reported device addresses against.
  return IPTextToNumber(text);
}

uint32_t CheckedMask(const std::string& raw) {
  const std::string text = TrimIPText(raw);
  // The true argument runs the check in mask mode. An empty part is caught the same way as in
  // CheckedAddress.
  int code = CheckIPText(text, true);
  if (code == IPTEXT_OK && !ParseIPText(text)) code = IPTEXT_NOT_FOUR_PARTS;
  if (code != IPTEXT_OK) {
    throw UsageError(std::string(IsIllegalIPTextCode(code) ? "Illegal" : "Invalid") + " network mask '" +
                     text + "' (code " + std::to_string(code) + ")");
  }
  return IPTextToNumber(text);
}

// strtol with an end-pointer check rejects "", "3x", "0" and out-of-range text. Leading blanks are
// allowed by strtol, so " 5" reads as 5.
int ParseCycles(const std::string& text) {
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno == ERANGE || v < 1 || v > 100000) {
    throw UsageError("--cycles needs a whole number from 1 to 100000, not '" + text + "'");
  }
  return static_cast<int>(v);
}

// The *Given flags tell explicit values apart from defaults. Defaults for nic and cycles are
// filled in only later by RunSearch, from the settings.
struct SearchOptions {
  std::string nic;
  bool nicGiven = false;
  int cycles = 0;
  bool cyclesGiven = false;
  SearchFilter filter;
  bool json = false;
  bool defaultRcvBuf = false;
  std::string csv;  // --csv FILE: the devices as a sheet (a plan to fill in)
};

SearchOptions ParseSearchOptions(const std::vector<std::string>& args) {
  SearchOptions o;
  // Both families start off so that --family can switch each one on. If --family never appears,
  // both are set further down.
  o.filter.bK7710 = false;
  o.filter.b4410 = false;
  std::string nic, cycles;
  std::vector<std::string> ranges, subnets, families;
  ArgParser p("search");
  p.Value("--nic", nic).Value("--cycles", cycles).Values("--range", ranges).Values("--subnet", subnets);
  p.Values("--family", families).Value("--csv", o.csv).Flag("--json", o.json);
  p.Flag("--default-rcvbuf", o.defaultRcvBuf);
  p.Parse(args);
  if (p.Given("--nic")) {
    o.nic = TrimIPText(nic);
    o.nicGiven = true;
    if (o.nic.empty()) throw UsageError("--nic needs an IPv4 address");
    if (!ParseIPText(o.nic)) throw UsageError("--nic '" + o.nic + "' is not an IPv4 address");
  }
  if (p.Given("--cycles")) {
    o.cycles = ParseCycles(cycles);
    o.cyclesGiven = true;
  }
  // Range and subnet share bRangeUse and nStartIP, so only one may be given. nRangeChoice is 0 for
  // a range and 1 for a subnet.
  if (ranges.size() + subnets.size() > 1) throw UsageError("give --range or --subnet once");
  if (!ranges.empty()) {
    const std::string& v = ranges[0];
    const auto dash = v.find('-');
    if (dash == std::string::npos) throw UsageError("--range needs START-END, e.g. 192.168.1.1-192.168.1.254");
    o.filter.bRangeUse = true;
    o.filter.nRangeChoice = 0;
    o.filter.nStartIP = CheckedAddress(v.substr(0, dash), "Start");
    o.filter.nEndIP = CheckedAddress(v.substr(dash + 1), "End");
    if (o.filter.nEndIP < o.filter.nStartIP) throw UsageError("Start IP address must be less than end IP address");
  }
  if (!subnets.empty()) {
    const std::string& v = subnets[0];
    const auto slash = v.find('/');
    if (slash == std::string::npos) throw UsageError("--subnet needs START/MASK, e.g. 192.168.127.1/255.255.255.0");
    o.filter.bRangeUse = true;
    o.filter.nRangeChoice = 1;
    o.filter.nStartIP = CheckedAddress(v.substr(0, slash), "Start");
    o.filter.nNetmask = CheckedMask(v.substr(slash + 1));
  }
  for (const std::string& family : families) {
    // Repeating a family is harmless, because it only sets the same flag again.
    if (family == "k7710" || family == "K7710") o.filter.bK7710 = true;
    else if (family == "4410") o.filter.b4410 = true;
    else throw UsageError("--family is k7710 or 4410, not '" + family + "'");
  }
  if (families.empty()) o.filter.bK7710 = o.filter.b4410 = true;
  // An empty --csv value is refused here. Otherwise it would look like no sheet was asked for.
  if (p.Given("--csv") && o.csv.empty()) throw UsageError("--csv needs a file name");
  return o;
}

// Long by choice: the search, its signals and its three outputs (table,
// JSON, sheet) read in the order they happen.
int RunSearch(const std::vector<std::string>& args) {
  ORV_TRACE("RunSearch");
  SearchOptions o = ParseSearchOptions(args);
  if (!o.nicGiven) {
    // With no --nic, the address comes from PeekNicIP. An empty result ends the command with exit
    // 1 before any socket is opened.
    o.nic = TrimIPText(PeekNicIP());
    if (o.nic.empty()) {
      std::cerr << "orvistarctl search: no usable network interface with an IPv4 address; "
                   "give --nic ADDR\n";
      return kExitFailed;
    }
  }
  if (!o.cyclesGiven) {
    // A stored value below 1 only warns. The engine then sends nothing, and because stats.cycles
    // stays 0, the empty result is printed and the exit is 0.
    o.cycles = SearchRoundsWarned();
    if (o.cycles < 1) {
      std::cerr << "orvistarctl search: warning: the \"Search_Timeout\" setting is " << o.cycles
                << ", so no search request is sent; give --cycles T\n";
    }
  }

  // The sheet path is checked before searching, so an unwritable path gives exit 2 straight away.
  if (!o.csv.empty()) {
    // A sheet that could not be written at the end would lose the search.
    std::string why;
    if (!CheckReplaceable(o.csv, &why)) {
      std::cerr << "orvistarctl search: cannot write the sheet: " << why << "\n";
      return kExitUsage;
    }
  }
  std::vector<IONODE> found;
  FoundListSink sink(found);
  // A buffer size of 0 leaves the kernel's default receive buffer in place.
  UdpSearchTransport transport(o.defaultRcvBuf ? 0 : UdpSearchTransport::kDefaultRcvBuf);
  // While waiting for the bind, each waiting notice from the transport is printed to stderr.
  transport.SetBindWait(30000, [](const std::string& what) { std::fprintf(stderr, "waiting: %s\n", what.c_str()); });
  SteadySearchClock clock;
  SearchEngine engine(transport, clock, sink);
  engine.SetNicIP(o.nic);
  engine.SetFilter(o.filter);
  engine.SetRemainingCycles(o.cycles);

  // Progress appears only when stderr is a terminal, so redirected stderr does not collect
  // carriage-return lines.
  const bool progress = ::isatty(STDERR_FILENO) != 0;
  int round = 0;
  SearchProgress cb;
  // round counts the roundSent callbacks. found is the vector the sink fills, so its size is the
  // running count.
  cb.roundSent = [&] {
    if (!progress) return;
    ++round;
    std::fprintf(stderr, "\rsearching on %s: round %d, %zu found ", o.nic.c_str(), round, found.size());
    std::fflush(stderr);
  };
  engine.SetProgress(std::move(cb));

  // Ctrl-C stops the search like the Stop button and keeps what was found.
  struct sigaction sa {};
  struct sigaction oldInt {};
  struct sigaction oldTerm {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the blocking receive returns at once
  // The stop token is set before the handlers are installed, so a signal that arrives as Run
  // starts is already seen.
  engine.SetStopToken(&g_interrupted);
  // The handlers cover only Run. The earlier ones are restored afterwards, so a Ctrl-C during
  // printing behaves as it did before the search.
  sigaction(SIGINT, &sa, &oldInt);
  sigaction(SIGTERM, &sa, &oldTerm);
  engine.Run();
  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGTERM, &oldTerm, nullptr);
  // The newline ends the carriage-return progress line so the results start on a fresh line.
  if (progress && round > 0) std::fprintf(stderr, "\n");

  // An engine failure exits 1 without printing anything that was found.
  if (engine.Failure()) {
    std::cerr << "orvistarctl search: search ended early: " << engine.Failure().reason << "\n";
    return kExitFailed;
  }
  const SearchStats& stats = engine.Stats();
  // Sends were attempted but all failed, for example three rounds with sendsOk 0, so exit 1. With
  // zero rounds nothing was attempted, and this case does not apply.
  if (stats.sendsOk == 0 && stats.cycles > 0) {
    std::cerr << "orvistarctl search: no search request could be sent: " << stats.lastSendError << "\n";
    return kExitFailed;
  }
  // A partial send failure only warns, and the results still count as a finished search.
  if (stats.sendsFailed > 0) {
    std::cerr << "orvistarctl search: warning: " << stats.sendsFailed << " of " << stats.cycles
              << " search requests were not sent (" << stats.lastSendError << ")\n";
  }
  // Results are printed and flushed before the sheet is written. A failed write then still leaves
  // the table or JSON on stdout, but the exit is 1.
  std::cout << (o.json ? FormatResultJson(found) : FormatResultTable(found));
  std::cout.flush();
  if (!o.csv.empty()) {
    std::vector<SheetDevice> sheet;
    for (const IONODE& n : found)
      sheet.push_back({n.szServerName, ModelNameOf(n.nModelIndex), n.szMac, n.szIP, n.szNetmask, n.szGateway,
                       n.szRevision});
    std::string why;
    // The whole file's contents are replaced in one call. The sheet's rows follow the order the
    // devices were found.
    if (!ReplaceFileContents(o.csv, DeviceSheetCsv(sheet), 0666, &why)) {
      std::cerr << "orvistarctl search: cannot write the sheet " << o.csv << ": " << why << "\n";
      return kExitFailed;
    }
  }
  // The interrupt is reported only after the output and the sheet. What was found so far is kept,
  // and the exit is 3.
  if (g_interrupted) {
    std::cerr << "orvistarctl search: interrupted\n";
    return kExitStopped;
  }
  return kExitOk;
}

CliCommand reg{{"search", "find the RTUs on the local network", kHelp, RunSearch}};

}  // namespace
}  // namespace orv::cli
