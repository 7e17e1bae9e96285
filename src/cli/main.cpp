// orvistarctl: the command-line front end of the orv_cli library.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "common/trace.h"

int main(int argc, char** argv) {
  // What the libraries have to say while they wait or fall back.
  orv::SetNoticeSink([](const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); });
  return orv::cli::RunCommandLine(std::vector<std::string>(argv + 1, argv + argc));
}
