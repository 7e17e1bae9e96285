/*
 * Reads an address plan from CSV text: a header that names "mac" and "ip" columns, plus any other
 * named columns, then one record per device. ParsePlan picks the separator, skips blank records,
 * and checks each row's MAC and address. It refuses a MAC or an address seen twice, and it gathers
 * every problem with its line instead of stopping at the first. ReadPlanFile reads a size-capped
 * file and puts its path before each problem. PlanConflicts checks the accepted rows against
 * addresses that are claimed or already found, and DeviceSheetCsv writes found devices back out as
 * CSV.
 */
#include "batch/plan.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "batch/batch_runner.h"
#include "common/safe_file.h"
#include "discovery/datagram.h"
#include "discovery/ip_check.h"
#include "host/interfaces.h"

namespace orv {

namespace {
// 16 << 20 = 16,777,216 bytes, the read cap ReadPlanFile passes on.
constexpr std::size_t kMaxPlanBytes = 16u << 20;

std::string Trimmed(const std::string& s) {
  const std::size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  // Only spaces and tabs are cut, so "  ab c \t" gives a=2 and last=5, that is "ab c"; a '\r' is
  // kept.
  return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A cell written with the quote that keeps spreadsheets from running it.
std::string Unquoted(const std::string& s) {
  // "'=1+1" becomes "=1+1", but "'abc" and a lone "'" stay as written.
  if (s.size() > 1 && s[0] == '\'' && std::string("=+-@\t\r").find(s[1]) != std::string::npos) return s.substr(1);
  return s;
}

// The separator of the header: the one of ',' and ';' its line holds more of
// outside quotes (a comma when neither); blank lines before it do not count.
char SeparatorOf(std::string_view text) {
  int commas = 0, semicolons = 0;
  bool quoted = false;
  for (char c : text) {
    // The loop stops at the first line break only after a separator has been counted, so blank
    // leading lines are passed over; a tie such as "a;b,c" gives ','.
    if (c == '\n' && commas + semicolons > 0) break;
    if (c == '"') quoted = !quoted;
    else if (!quoted && c == ',') ++commas;
    else if (!quoted && c == ';') ++semicolons;
  }
  return semicolons > commas ? ';' : ',';
}

std::string LineText(int line) { return "line " + std::to_string(line) + ": "; }
}  // namespace

const PlanRow* AddressPlan::Find(const std::string& mac) const {
  for (const PlanRow& r : rows)
    if (r.mac == mac) return &r;
  return nullptr;
}

// Long by choice: one pass over the lines, each check next to the column it
// reads; split up, the line numbers of the problems would travel with every piece.
bool ParsePlan(const std::string& input, AddressPlan* out, std::vector<std::string>* problems) {
  AddressPlan plan;
  problems->clear();
  std::string_view text = input;
  // The byte-order mark goes before SeparatorOf, so it is not counted in the header.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  const char sep = SeparatorOf(text);
  // Records may span lines (quoted line breaks): lines are counted as read.
  std::size_t at = 0;
  int lineAt = 1;  // the line `at` is on
  auto next = [&](int* line) {
    *line = lineAt;
    const std::size_t before = at;
    std::vector<std::string> f = ReadCsvRecord(text, &at, sep);
    // Counts the line breaks this record used, so after a quoted field that spans two lines the
    // next record reports the right line.
    lineAt += static_cast<int>(std::count(text.begin() + static_cast<long>(before), text.begin() + static_cast<long>(at), '\n'));
    return f;
  };
  auto blankRecord = [](const std::vector<std::string>& f) {
    for (const auto& v : f)
      if (!Trimmed(v).empty()) return false;
    return true;  // also the ";;;" a spreadsheet writes for an empty row
  };
  std::vector<std::string> head;
  int headerLine = 1;
  while (at < text.size() && blankRecord(head = next(&headerLine))) head.clear();
  long macCol = -1, ipCol = -1;
  std::vector<std::size_t> extraCols;
  for (std::size_t i = 0; i < head.size(); ++i) {
    const std::string name = Lower(Trimmed(head[i]));
    // Names match case-insensitively and the first "mac" or "ip" wins; a second one becomes an
    // extra column, and columns without a name are dropped.
    if (name == "mac" && macCol < 0) macCol = static_cast<long>(i);
    else if (name == "ip" && ipCol < 0) ipCol = static_cast<long>(i);
    else if (!name.empty()) {
      extraCols.push_back(i);
      plan.extraColumns.push_back(Trimmed(head[i]));
    }
  }
  if (macCol < 0) problems->push_back(LineText(headerLine) + "no \"mac\" column in the header");
  if (ipCol < 0) problems->push_back(LineText(headerLine) + "no \"ip\" column in the header");
  // Both header problems are listed before returning, and out is left untouched.
  if (!problems->empty()) return false;

  std::map<std::string, int> macLine, addressLine;
  while (at < text.size()) {
    int thisLine = 0;
    std::vector<std::string> f = next(&thisLine);
    if (blankRecord(f)) continue;
    const std::string where = LineText(thisLine);
    // A short row is padded so that a missing cell reads as empty and is reported as "no MAC" or
    // "no address".
    const std::size_t need = static_cast<std::size_t>(std::max(macCol, ipCol)) + 1;
    if (f.size() < need) f.resize(need);
    PlanRow row;
    row.line = thisLine;
    const std::string macText = Unquoted(Trimmed(f[static_cast<std::size_t>(macCol)]));
    row.address = Unquoted(Trimmed(f[static_cast<std::size_t>(ipCol)]));
    for (std::size_t c : extraCols) row.extra.push_back(c < f.size() ? Unquoted(Trimmed(f[c])) : std::string());
    bool ok = true;
    if (auto mac = NormalizeMacText(macText)) {
      row.mac = *mac;
    } else {
      problems->push_back(where + (macText.empty() ? std::string("no MAC") : "'" + macText + "' is not a MAC address"));
      ok = false;
    }
    if (row.address.empty()) {
      problems->push_back(where + "no address");
      ok = false;
    } else if (const int code = CheckIPAddress(row.address); code != 0) {
      problems->push_back(where + "'" + row.address + "': " + IPAddressRefusal(code));
      ok = false;
    }
    // A duplicate MAC is reported even when the row's address failed, naming the line where that
    // MAC first appeared.
    if (!row.mac.empty()) {
      if (auto [it, fresh] = macLine.emplace(row.mac, thisLine); !fresh) {
        problems->push_back(where + row.mac + " is also on line " + std::to_string(it->second));
        ok = false;
      }
    }
    // Only rows that passed every check reach this point, so ParseIPText here works on an address
    // CheckIPAddress accepted. A faulty row never takes an address away from a later row.
    if (ok) {
      // The same address twice, however it is written ("010.1.1.1" is 10.1.1.1).
      const std::string canonical = IPNumberToText(*ParseIPText(row.address));
      if (auto [it, fresh] = addressLine.emplace(canonical, thisLine); !fresh) {
        problems->push_back(where + "address " + row.address + " is also on line " + std::to_string(it->second));
        ok = false;
      }
      row.address = canonical;
    }
    if (ok) plan.rows.push_back(std::move(row));
  }
  // One problem rejects the whole plan, and out is set only on success.
  if (!problems->empty()) return false;
  *out = std::move(plan);
  return true;
}

bool ReadPlanFile(const std::string& path, AddressPlan* out, std::vector<std::string>* problems) {
  std::string text, error;
  if (ReadRegularFile(path, kMaxPlanBytes, &text, &error) != FileRead::Ok) {
    problems->assign(1, error);
    return false;
  }
  if (!ParsePlan(text, out, problems)) {
    for (auto& p : *problems) p = path + ": " + p;
    return false;
  }
  return true;
}

std::vector<std::string> PlanConflicts(const AddressPlan& plan,
                                       const std::vector<std::pair<std::string, std::string>>& found,
                                       const ClaimedAddressFn& claimed) {
  std::vector<std::string> out;
  for (const PlanRow& r : plan.rows) {
    const std::string where = LineText(r.line) + r.address + ": ";
    uint32_t a = 0;
    std::string why;
    // A claimed address is the row's only report, and the found-device check is skipped. An empty
    // claimed function claims nothing.
    if (ParseIPv4(r.address, &a) && claimed && claimed(a, &why)) {
      out.push_back(LineText(r.line) + why);
      continue;
    }
    for (const auto& [ip, mac] : found) {
      if (ip != r.address || mac == r.mac) continue;
      const PlanRow* other = plan.Find(mac);
      if (!other || other->address == ip)
        out.push_back(where + "the address of " + mac + ", which the plan does not move");
    }
  }
  return out;
}

std::string DeviceSheetCsv(const std::vector<SheetDevice>& devices) {
  // Rows end in CRLF, and the fields follow the header's column order.
  std::string out = "name,model,mac,ip,netmask,gateway,firmware\r\n";
  for (const SheetDevice& d : devices)
    out += CsvField(d.name) + "," + CsvField(d.model) + "," + CsvField(d.mac) + "," + CsvField(d.ip) + "," +
           CsvField(d.netmask) + "," + CsvField(d.gateway) + "," + CsvField(d.firmware) + "\r\n";
  return out;
}

}  // namespace orv
