// orvistarctl log: the operations log of this user, every device operation
// the window and orvistarctl ran, oldest first.
#include <CLI/CLI.hpp>
#include <cctype>
#include <cstring>
#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "batch/operations_log.h"
#include "cli/cli.h"
#include "cli/device_batch.h"
#include "discovery/result_format.h"

namespace orv::cli {
namespace {

const char kHelp[] =
    "Usage: orvistarctl log [--mac MAC] [--since DATE] [--json]\n\n"
    "Prints the operations log (${XDG_STATE_HOME:-$HOME/.local/state}/orvistar/\n"
    "operations.jsonl): one line per device operation with time, operation, MAC,\n"
    "address, model, result code, result text and seconds.\n\n"
    "  --mac MAC     only this device\n"
    "  --since DATE  only operations at or after DATE, local time:\n"
    "                YYYY-MM-DD, \"YYYY-MM-DD HH:MM\" or \"YYYY-MM-DD HH:MM:SS\"\n"
    "  --json        print the records as a JSON array\n\n"
    "Lines that cannot be read are skipped; their number is said on stderr.\n"
    "Exit status: 0, also for an empty or missing log; 2 bad arguments.\n";

// "YYYY-MM-DD[ HH:MM[:SS]]" (a "T" also separates) in the log's own form, or "".
std::string SinceKey(std::string text) {
  if (text.size() > 10 && (text[10] == ' ' || text[10] == 'T')) text[10] = 'T';
  static const char* kShapes[] = {"dddd-dd-dd", "dddd-dd-ddTdd:dd", "dddd-dd-ddTdd:dd:dd"};
  for (const char* shape : kShapes) {
    if (text.size() != std::strlen(shape)) continue;
    bool ok = true;
    for (std::size_t i = 0; i < text.size() && ok; ++i)
      ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0 : text[i] == shape[i];
    if (ok) return text;
  }
  return "";
}

// A field as text whatever its type in the file: a hand-edited or damaged
// line must not end the listing.
std::string Field(const nlohmann::json& r, const char* key) {
  const auto it = r.find(key);
  if (it == r.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// One record for a terminal: every field with its control characters shown
// escaped, so a record cannot move the cursor or change the terminal.
std::string FormatLogLine(const nlohmann::json& r) {
  std::string time = Field(r, "time");
  if (time.size() >= 19) time = time.substr(0, 10) + " " + time.substr(11, 8);
  std::string secs = Field(r, "seconds");
  if (const auto it = r.find("seconds"); it != r.end() && it->is_number()) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f s", it->get<double>());
    secs = buf;
  }
  std::string line;
  for (const char* key : {"operation", "mac", "address", "model", "result", "text"})
    line += "  " + TerminalSafeText(Field(r, key));
  return TerminalSafeText(time) + line + "  " + TerminalSafeText(secs);
}

int RunLog(const std::vector<std::string>& args) {
  CLI::App app{"orvistarctl log"};
  app.set_help_flag();
  std::string macText, since;
  bool json = false;
  app.add_option("--mac", macText)->allow_extra_args(false);
  app.add_option("--since", since)->allow_extra_args(false);
  app.add_flag("--json", json);
  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    throw UsageError(e.what());
  }
  std::string mac;
  if (app.count("--mac")) {
    auto m = NormalizeMacText(macText);
    if (!m) throw UsageError("'" + macText + "' is not a MAC address (e.g. 00-0A-1B-2C-3D-4E)");
    mac = *m;
  }
  std::string sinceKey;
  if (app.count("--since")) {
    sinceKey = SinceKey(since);
    if (sinceKey.empty()) throw UsageError("--since needs YYYY-MM-DD or \"YYYY-MM-DD HH:MM[:SS]\", not '" + since + "'");
  }

  // Streamed: a log of any size costs one record of memory at a time.
  std::size_t shown = 0, skipped = 0;
  if (json) std::cout << "[";
  std::string error;
  const bool read = OperationsLog::ForEach(
      OperationsLog::DefaultPath(),
      [&](nlohmann::json& r) {
        const std::string time = Field(r, "time");
        if (!mac.empty() && Field(r, "mac") != mac) return;
        if (!sinceKey.empty() && time.substr(0, sinceKey.size()) < sinceKey) return;
        if (json) {
          std::cout << (shown ? ",\n" : "\n") << r.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
        } else {
          std::cout << FormatLogLine(r) << "\n";
        }
        ++shown;
      },
      &skipped, &error);
  if (json) std::cout << (shown ? "\n]\n" : "]\n");
  std::cout.flush();
  if (!read && !error.empty() && error.find("No such file") == std::string::npos)
    std::cerr << "orvistarctl log: " << error << "\n";
  if (skipped) std::cerr << "orvistarctl log: " << skipped << " line(s) could not be read and were skipped\n";
  return kExitOk;
}

CliCommand reg{{"log", "show the operations log", kHelp, RunLog}};

}  // namespace
}  // namespace orv::cli
