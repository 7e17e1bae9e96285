#pragma once
// Sub-command registry of orvistarctl. Each cmd_*.cpp registers its commands
// with a static CliCommand object, so commands live in separate files.
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orv::cli {

// Exit codes shared by all sub-commands.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;   // the operation ran but failed (or a device failed)
constexpr int kExitUsage = 2;    // bad arguments or input
constexpr int kExitStopped = 3;  // interrupted by the user (Ctrl-C)

struct CommandInfo {
  std::string name;     // "search"
  std::string summary;  // one line for the overview
  std::string help;     // full text for `orvistarctl NAME --help`
  // args excludes the program and command name; global options are removed.
  std::function<int(const std::vector<std::string>& args)> run;
};

void RegisterCommand(CommandInfo info);
// The whole command line (without the program name): global options, the
// sub-command, its exit status. Usage errors and failures are printed.
int RunCommandLine(const std::vector<std::string>& args);
const std::vector<CommandInfo>& Commands();

struct CliCommand {
  explicit CliCommand(CommandInfo info) { RegisterCommand(std::move(info)); }
};

// Global options, parsed before the sub-command.
struct GlobalOptions {
  bool trace = false;  // --trace: trace hook to stderr
};
const GlobalOptions& Globals();

// Bad arguments or input: the command's usage error (exit status 2).
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace orv::cli
