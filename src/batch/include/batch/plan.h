#pragma once
// A site's address plan: which device (by the MAC on its label) gets which
// address, as a spreadsheet writes it. Every problem is found before any
// device is touched, each with its line.
#include <string>
#include <utility>
#include <vector>

#include "batch/address_rules.h"

namespace orv {

struct PlanRow {
  int line = 0;                    // line in the file (the header is line 1)
  std::string mac;                 // normalised ("00-0A-1B-2C-3D-4E")
  std::string address;             // dotted, as written (blanks trimmed)
  std::vector<std::string> extra;  // the further columns, as AddressPlan::extraColumns
};

struct AddressPlan {
  std::vector<std::string> extraColumns;  // header names of the columns not sent ("name", ...)
  std::vector<PlanRow> rows;
  const PlanRow* Find(const std::string& mac) const;
};

// CSV with a header naming "mac" and "ip" (any order and case); comma or
// semicolon separated, UTF-8 with or without BOM, CRLF or LF. False with one
// message per problem ("line 4: ..."): a missing column, a bad MAC or
// address, a MAC or an address given twice. Blank lines are skipped.
bool ParsePlan(const std::string& text, AddressPlan* out, std::vector<std::string>* problems);

// Reads and parses a plan file (a regular file of at most 16 MiB).
bool ReadPlanFile(const std::string& path, AddressPlan* out, std::vector<std::string>* problems);

// What the plan would break here, one message per line concerned: an address
// no device may have (claimed: the host's own, its gateways, ...), and the
// address of a found device (found: address, MAC) that the plan does not move.
std::vector<std::string> PlanConflicts(const AddressPlan& plan,
                                       const std::vector<std::pair<std::string, std::string>>& found,
                                       const ClaimedAddressFn& claimed);

// The device list as a sheet that loads back as a plan: one line per device
// under the header "name,model,mac,ip,netmask,gateway,firmware" (fill in new
// addresses in the "ip" column). Cells are quoted as CsvField quotes them.
struct SheetDevice {
  std::string name, model, mac, ip, netmask, gateway, firmware;
};
std::string DeviceSheetCsv(const std::vector<SheetDevice>& devices);

}  // namespace orv
