// orvistarctl's command line: global options, then the sub-command. It
// shares the logic libraries with the desktop program and never writes the
// settings unless a command says so.
#include <cstdio>
#include <iostream>
#include <map>

#include "cli/cli.h"
#include "common/trace.h"
#include "common/version.h"

namespace orv::cli {
namespace {
// A function-local static exists before its first use, so static CliCommand objects in other files
// can register during static initialisation whatever order those files start in.
std::vector<CommandInfo>& Registry() {
  static std::vector<CommandInfo> commands;
  return commands;
}
GlobalOptions g_globals;

void PrintOverview(std::ostream& out) {
  out << "Usage: orvistarctl [--trace] COMMAND [OPTIONS]\n\n"
         "Finds and maintains K7710 and Tramix 4410 RTUs on the local network.\n\n"
         "Commands:\n";
  // The map sorts the overview by name; for a name registered twice, the later summary is shown.
  std::map<std::string, std::string> sorted;
  for (const auto& c : Registry()) sorted[c.name] = c.summary;
  for (const auto& [name, summary] : sorted) {
    // Pads names to 12 columns with at least one space: "search" gets 6 spaces, a 14-letter name
    // gets 1.
    out << "  " << name << std::string(name.size() < 12 ? 12 - name.size() : 1, ' ') << summary
        << "\n";
  }
  out << "\nGlobal options:\n"
         "  --trace     write the diagnostic trace (connects, requests, exchanges) to stderr\n"
         "  --version   print the version\n"
         "  -h, --help  show this help; `orvistarctl COMMAND --help` explains a command\n";
}
}  // namespace

void RegisterCommand(CommandInfo info) { Registry().push_back(std::move(info)); }
const std::vector<CommandInfo>& Commands() { return Registry(); }
const GlobalOptions& Globals() { return g_globals; }

int RunCommandLine(const std::vector<std::string>& args) {
  size_t i = 0;
  // Global options count only before the sub-command. The first other word is taken as the command
  // name, and any options after it go to the command.
  for (; i < args.size(); ++i) {
    if (args[i] == "--trace") {
      g_globals.trace = true;
    } else if (args[i] == "-h" || args[i] == "--help") {
      PrintOverview(std::cout);
      return kExitOk;
    } else if (args[i] == "--version") {
      std::cout << "orvistarctl " ORV_VERSION "\n";
      return kExitOk;
    } else {
      break;
    }
  }
  if (i >= args.size()) {
    PrintOverview(std::cerr);
    return kExitUsage;
  }
  // The trace sink is installed only after all global options are read, and before the command
  // runs.
  if (g_globals.trace) {
    orv::SetTraceSink([](const std::string& line) {
      std::fwrite(line.data(), 1, line.size(), stderr);
    });
  }
  const std::string name = args[i];
  std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
  // When several commands share a name, only the first one registered runs.
  for (const auto& c : Commands()) {
    if (c.name != name) continue;
    // Any -h or --help among the command's words prints its help instead of running it.
    for (const auto& a : rest) {
      if (a == "-h" || a == "--help") {
        std::cout << c.help;
        return kExitOk;
      }
    }
    // A UsageError exits with 2 and points to the help; any other std::exception exits with 1 and
    // its message.
    try {
      return c.run(rest);
    } catch (const UsageError& e) {
      std::cerr << "orvistarctl " << name << ": " << e.what() << "\n"
                << "Try 'orvistarctl " << name << " --help'.\n";
      return kExitUsage;
    } catch (const std::exception& e) {
      std::cerr << "orvistarctl " << name << ": " << e.what() << "\n";
      return kExitFailed;
    }
  }
  std::cerr << "orvistarctl: unknown command '" << name << "'\n";
  PrintOverview(std::cerr);
  return kExitUsage;
}

}  // namespace orv::cli
