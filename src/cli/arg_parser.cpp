#include "cli/arg_parser.h"

#include <algorithm>

#include "cli/cli.h"

namespace orv::cli {

ArgParser::ArgParser(const std::string& command) : app_("orvistarctl " + command) {
  app_.set_help_flag();  // --help is answered before the command runs
  app_.allow_extras();   // unknown options and positional words are judged below
  app_.positionals_at_end(false);
}

ArgParser& ArgParser::Value(const std::string& flag, std::string& target) {
  app_.add_option(flag, target)->allow_extra_args(false)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  valueFlags_.push_back(flag);
  return *this;
}

ArgParser& ArgParser::Values(const std::string& flag, std::vector<std::string>& target) {
  app_.add_option(flag, target)->allow_extra_args(false);
  valueFlags_.push_back(flag);
  return *this;
}

ArgParser& ArgParser::Flag(const std::string& flags, bool& target) {
  app_.add_flag(flags, target);
  return *this;
}

void ArgParser::Parse(const std::vector<std::string>& args, std::vector<std::string>* positional) {
  // A value option last on the line has no value: CLI11 would take it as given.
  if (!args.empty() && std::find(valueFlags_.begin(), valueFlags_.end(), args.back()) != valueFlags_.end())
    throw UsageError("option " + args.back() + " needs a value");
  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 reads from the back
    app_.parse(reversed);
  } catch (const CLI::ParseError& e) {
    throw UsageError(e.what());
  }
  for (const std::string& extra : app_.remaining()) {
    if (!extra.empty() && extra[0] == '-') throw UsageError("unknown option '" + extra + "'");
    if (!positional) throw UsageError("unexpected argument '" + extra + "'");
    positional->push_back(extra);
  }
}

bool ArgParser::Given(const std::string& flag) const {
  const CLI::Option* opt = app_.get_option_no_throw(flag);
  return opt && opt->count() > 0;
}

}  // namespace orv::cli
