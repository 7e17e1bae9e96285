#include "cli/device_batch.h"

#include "batch/batch_runner.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "cli/cli.h"
#include "common/safe_file.h"
#include "discovery/result_format.h"

namespace orv::cli {

AddressChange ParseAddressChange(const std::string& arg) {
  size_t eq = arg.find('=');
  if (eq == std::string::npos) throw UsageError("set-ip needs MAC=ADDR, not '" + arg + "'");
  auto mac = NormalizeMacText(arg.substr(0, eq));
  if (!mac) throw UsageError("'" + arg.substr(0, eq) + "' is not a MAC address");
  return {*mac, arg.substr(eq + 1)};
}

std::string ChangeIpResultText(int32_t result) { return BatchResultText(BatchOp::SetIp, result); }

std::string FormatDeviceLine(const DeviceOutcome& o) {
  std::string line = o.mac + "  " + (o.ip.empty() ? "-" : o.ip) + "  ";
  if (o.notStarted) return line + "Not started";
  if (!o.ran) return line + "Fail  not found by the search";
  line += o.interrupted ? "Interrupted" : o.skipped ? "Skipped" : (o.result == 0 ? "Success" : "Fail");
  line += "  " + std::to_string(o.result);
  if (!o.reason.empty() && !o.interrupted) line += "  " + o.reason;
  if (!o.detail.empty() && !o.interrupted) line += "  " + TerminalSafeText(o.detail);
  if (!o.passwordSource.empty() && o.passwordSource != "default password")
    line += "  " + TerminalSafeText(o.passwordSource);
  if (!o.note.empty()) line += "  " + TerminalSafeText(o.note);
  if (!o.file.empty()) line += "  " + TerminalSafeText(o.file);
  return line;
}

namespace {
nlohmann::ordered_json VerifyJson(const VerifyRecord& r) {
  nlohmann::ordered_json v = {{"revision_before", JsonText(r.revisionBefore)},
                              {"revision_after", JsonText(r.revisionAfter)},
                              {"address_before", JsonText(r.addressBefore)},
                              {"address_after", JsonText(r.addressAfter)}};
  if (r.secondsBack >= 0) v["seconds_back"] = r.secondsBack;
  return v;
}

const char* StatusOf(const DeviceOutcome& o) {
  if (o.notStarted) return "Not started";
  if (o.interrupted) return "Interrupted";
  if (o.skipped) return "Skipped";
  return o.ran && o.result == 0 ? "Success" : "Fail";
}
}  // namespace

std::string FormatBatchJson(const std::string& command, const std::vector<DeviceOutcome>& outcomes,
                            bool stopped) {
  int ok = 0;
  nlohmann::ordered_json devices = nlohmann::ordered_json::array();
  for (const auto& o : outcomes) {
    if (o.ran && o.result == 0) ++ok;
    nlohmann::ordered_json d = {{"mac", JsonText(o.mac)},
                                {"ip", JsonText(o.ip)},
                                {"model", JsonText(o.model)},
                                {"server_name", JsonText(o.serverName)},
                                {"found", o.ran || o.notStarted},
                                {"result", o.result},
                                {"status", StatusOf(o)}};
    if (!o.reason.empty() && !o.interrupted) d["reason"] = o.reason;
    if (!o.passwordSource.empty()) d["password_source"] = JsonText(o.passwordSource);
    if (!o.detail.empty()) d["detail"] = JsonText(o.detail);
    if (o.verify.checked) d["verify"] = VerifyJson(o.verify);
    if (!o.note.empty()) d["note"] = JsonText(o.note);
    if (!o.file.empty()) d["file"] = JsonText(o.file);
    if (!o.newAddress.empty()) d["new_ip"] = JsonText(o.newAddress);
    if (o.blocks >= 0) d["blocks"] = o.blocks;
    devices.push_back(std::move(d));
  }
  nlohmann::ordered_json j = {{"command", JsonText(command)},
                              {"devices", std::move(devices)},
                              {"succeeded", ok},
                              {"failed", static_cast<int>(outcomes.size()) - ok},
                              {"stopped", stopped}};
  return j.dump(2) + "\n";
}

std::string ReportFormatOf(const std::string& path) {
  const auto dot = path.rfind('.');
  const auto slash = path.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == "csv" || ext == "json" ? ext : "";
}

namespace {
std::string ResultTextOf(const DeviceOutcome& o) {
  if (o.notStarted) return "Not started";
  if (!o.ran) return "not found by the search";
  return o.text.empty() ? (o.result == 0 ? "Success" : "Fail") : o.text;
}
}  // namespace

std::string FormatReport(const std::string& format, const std::string& operation,
                         const std::vector<DeviceOutcome>& outcomes) {
  if (format == "json") {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& o : outcomes) {
      list.push_back({{"finished", o.finishedAt},
                      {"mac", JsonText(o.mac)},
                      {"address", JsonText(o.ip)},
                      {"model", JsonText(o.model)},
                      {"operation", operation},
                      {"result", o.result},
                      {"text", JsonText(ResultTextOf(o))},
                      {"seconds", o.seconds}});
      if (!o.passwordSource.empty()) list.back()["password_source"] = JsonText(o.passwordSource);
      if (o.verify.checked) list.back()["verify"] = VerifyJson(o.verify);
    }
    return list.dump(2) + "\n";
  }
  // The verification columns come last, so readers of the first eight keep working.
  std::string out =
      "finished,mac,address,model,operation,result,text,seconds,revision_before,revision_after,address_before,"
      "address_after,seconds_back\r\n";
  char secs[32], back[32];
  for (const auto& o : outcomes) {
    std::snprintf(secs, sizeof secs, "%.3f", o.seconds);
    back[0] = '\0';
    const VerifyRecord& v = o.verify;
    if (v.secondsBack >= 0) std::snprintf(back, sizeof back, "%.1f", v.secondsBack);
    out += CsvField(o.finishedAt) + "," + CsvField(o.mac) + "," + CsvField(o.ip) + "," + CsvField(o.model) +
           "," + operation + "," + std::to_string(o.result) + "," + CsvField(ResultTextOf(o)) + "," + secs + "," +
           CsvField(v.revisionBefore) + "," + CsvField(v.revisionAfter) + "," + CsvField(v.addressBefore) + "," +
           CsvField(v.addressAfter) + "," + back + "\r\n";
  }
  return out;
}

bool FailedInReport(const std::string& path, std::vector<std::string>* macs, std::string* error) {
  std::string text;
  if (ReadRegularFile(path, 64u << 20, &text, error) != FileRead::Ok) return false;
  macs->clear();
  auto take = [&](const std::string& macText, bool success) {
    auto mac = NormalizeMacText(macText);
    if (!mac) return false;
    if (!success && std::find(macs->begin(), macs->end(), *mac) == macs->end()) macs->push_back(*mac);
    return true;
  };
  const std::string format = ReportFormatOf(path);
  if (format == "json") {
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_array()) {
      *error = path + ": not a report written by --report (a JSON list of results)";
      return false;
    }
    for (const auto& e : j) {
      if (!e.is_object() || !e.contains("mac") || !e["mac"].is_string() || !e.contains("result") ||
          !e["result"].is_number_integer() || !take(e["mac"].get<std::string>(), e["result"].get<int>() == 0)) {
        *error = path + ": not a report written by --report (an entry without MAC and result)";
        return false;
      }
    }
    return true;
  }
  if (format != "csv") {
    *error = path + ": a report ends in .csv or .json";
    return false;
  }
  std::size_t at = 0;
  const std::vector<std::string> head = ReadCsvRecord(text, &at);
  const auto macCol = std::find(head.begin(), head.end(), "mac") - head.begin();
  const auto resultCol = std::find(head.begin(), head.end(), "result") - head.begin();
  if (macCol >= static_cast<long>(head.size()) || resultCol >= static_cast<long>(head.size())) {
    *error = path + ": not a report written by --report (no mac and result columns)";
    return false;
  }
  for (int line = 2; at < text.size(); ++line) {
    const std::vector<std::string> f = ReadCsvRecord(text, &at);
    if (f.size() == 1 && f[0].empty()) continue;
    if (f.size() <= static_cast<std::size_t>(std::max(macCol, resultCol)) ||
        !take(f[static_cast<std::size_t>(macCol)], f[static_cast<std::size_t>(resultCol)] == "0")) {
      *error = path + ": line " + std::to_string(line) + " is not a result with a MAC";
      return false;
    }
  }
  return true;
}

}  // namespace orv::cli
