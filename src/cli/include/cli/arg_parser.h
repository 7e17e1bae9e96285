#pragma once
// Every command's options through CLI11, with the command line's own words
// for what is wrong: "--opt VALUE" and "--opt=VALUE" read alike, a value
// option takes one value per occurrence (the last one counts unless the
// option repeats), an unknown option is "unknown option '-x'", a missing
// value "option --x needs a value", a stray word "unexpected argument 'x'".
#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace orv::cli {

class ArgParser {
 public:
  explicit ArgParser(const std::string& command);

  // A value option: one value, the last given wins.
  ArgParser& Value(const std::string& flag, std::string& target);
  // A repeatable value option: every occurrence adds one value.
  ArgParser& Values(const std::string& flag, std::vector<std::string>& target);
  ArgParser& Flag(const std::string& flags, bool& target);
  // Parses args (without the program and command names). Positional words
  // go to *positional; with none given, any positional word is refused.
  // Throws UsageError.
  void Parse(const std::vector<std::string>& args, std::vector<std::string>* positional = nullptr);
  // Whether the option was given (also with an empty value).
  bool Given(const std::string& flag) const;

 private:
  CLI::App app_;
  std::vector<std::string> valueFlags_;
};

}  // namespace orv::cli
