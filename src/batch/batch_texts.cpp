// The texts of a batch run: operation names, result texts, and CSV fields
// as the result files and the address sheets write and read them.
#include <string>
#include <string_view>
#include <vector>

#include "batch/batch_runner.h"

namespace orv {

// Gives the display name for each operation; a value outside the enum falls through to the empty
// string at the end.
const char* BatchOpName(BatchOp op) {
  switch (op) {
    case BatchOp::Restart: return "Restart";
    case BatchOp::Reset: return "Reset";
    case BatchOp::Locate: return "Locate";
    case BatchOp::Unlock: return "Unlock";
    case BatchOp::SetIp: return "IP Change";
    case BatchOp::Upgrade: return "Upgrade";
    case BatchOp::Export: return "Export";
    case BatchOp::Import: return "Import";
  }
  return "";
}

// Gives the lowercase key for each operation; like BatchOpName, it returns an empty string for a
// value that no case matches.
const char* BatchOpKey(BatchOp op) {
  switch (op) {
    case BatchOp::Restart: return "restart";
    case BatchOp::Reset: return "reset";
    case BatchOp::Locate: return "locate";
    case BatchOp::Unlock: return "unlock";
    case BatchOp::SetIp: return "set-ip";
    case BatchOp::Upgrade: return "upgrade";
    case BatchOp::Export: return "export";
    case BatchOp::Import: return "import";
  }
  return "";
}

// interrupted is tested first, so an interrupted result shows its text alone even when a reason or
// detail is set. A login reason wins over the verification detail, so "Fail" with reason "password
// refused" shows "Fail (password refused)".
std::string BatchResultShown(const BatchResult& r) {
  if (r.interrupted) return r.text;
  if (!r.reason.empty()) return r.text + " (" + r.reason + ")";
  if (!r.detail.empty()) return r.text + " (" + r.detail + ")";
  return r.text;
}

// For example, SetIp with 52 gives "DHCPBOOTP", SetIp with 60 gives "", and SetIp with 4 gives
// "Fail". Restart with 51 also gives "Fail", because the mode names apply only to the IP change.
std::string BatchResultText(BatchOp op, int32_t code) {
  if (code == 0) return "Success";
  if (op == BatchOp::SetIp) {
    switch (code) {
      case 51: return "DHCP";
      case 52: return "DHCPBOOTP";
      case 53: return "BOOTP";
      case 54: return "PPPOE";
    }
    if (code >= 50) return "";
  }
  return "Fail";
}

namespace {
// "-12" or "+3.5": a number a spreadsheet reads as one, not a formula.
bool PlainNumber(const std::string& s) {
  // This is only called with a non-empty text, so reading s[0] stays in range; one leading sign is
  // skipped.
  std::size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  bool digits = false, point = false;
  for (; i < s.size(); ++i) {
    if (s[i] >= '0' && s[i] <= '9') digits = true;
    else if (s[i] == '.' && !point) point = true;
    else return false;
  }
  // At least one digit is required, so "-" and "+." stay formula-like while "-12" and "+3.5" pass.
  // A second point or any other character, as in "1e5", fails inside the loop.
  return digits;
}
}  // namespace

std::string CsvField(const std::string& text) {
  // A spreadsheet runs a cell that starts like a formula (a device's name
  // "=HYPERLINK(...)"): such a cell gets a leading quote and stays text.
  std::string s = text;
  // For example, "=SUM(A1)" becomes "'=SUM(A1)", while "-12" is left as is. The prefix is added
  // before the quoting test, so "=1,2" ends up as "'=1,2" wrapped in quotes.
  if (!s.empty() && std::string_view("=+-@\t\r").find(s[0]) != std::string_view::npos && !PlainNumber(s))
    s.insert(s.begin(), '\'');
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    // Each quote is doubled inside the wrapping quotes: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// A record starts with one empty field, so an empty line yields one empty field. Reading at the
// end of the text also returns one empty field and leaves *at unchanged.
std::vector<std::string> ReadCsvRecord(std::string_view text, std::size_t* at, char separator) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  std::size_t i = *at;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // Inside quotes, a doubled quote adds one quote and skips the second. A lone quote closes
      // quoting, and text after it keeps being added to the same field.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') fields.back() += text[++i];
      else if (c == '"') quoted = false;
      else fields.back() += c;
    } else if (c == '"') {
      // A quote anywhere outside quotes opens quoting, not only at the start of a field; the quote
      // itself is not kept.
      quoted = true;
    } else if (c == separator) {
      fields.emplace_back();
    } else if (c == '\n') {
      // Moves past the newline so that *at points at the first character of the next record.
      ++i;
      break;
    } else if (c != '\r') {
      fields.back() += c;
    }
  }
  *at = i;
  return fields;
}

std::string BatchResultsCsv(const std::string& operationColumn, const std::vector<BatchDevice>& devices,
                            const std::vector<BatchResult>& results) {
  std::string out = "#,Server Name,Model,IP Address,MAC Address,Firmware Ver.,Status," +
                    CsvField(operationColumn) + ",Finished,New IP Address,New Firmware Ver.\r\n";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const BatchDevice& d = devices[i];
    // results may be shorter than devices; a device without a result, or one that never ran, gets
    // empty result, time and after columns.
    const BatchResult* r = i < results.size() ? &results[i] : nullptr;
    const bool ran = r && r->ran;
    // What the device was before its turn, and what the verifying search saw.
    const bool seen = ran && r->verify.checked;
    // The before and after columns come from the verifying search only when it checked the device.
    // Otherwise the IP and firmware columns show the inventory values copied when the run was set
    // up.
    out += std::to_string(i + 1) + "," + CsvField(d.serverName) + "," + CsvField(d.model) + "," +
           CsvField(seen ? r->verify.addressBefore : d.ip) + "," + CsvField(d.mac) + "," +
           CsvField(seen ? r->verify.revisionBefore : d.firmware) + "," + CsvField(d.lockStatus) + "," +
           CsvField(ran ? BatchResultShown(*r) : "") + "," + CsvField(ran ? r->finishedAt : "") + "," +
           CsvField(seen ? r->verify.addressAfter : "") + "," + CsvField(seen ? r->verify.revisionAfter : "") +
           "\r\n";
  }
  return out;
}

}  // namespace orv
