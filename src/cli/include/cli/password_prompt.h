#pragma once
// --ask-password: a question on the controlling terminal, typed without echo.
#include <functional>
#include <optional>
#include <string>

namespace orv::cli {

class TerminalPrompt {
 public:
  TerminalPrompt() = default;
  ~TerminalPrompt();
  TerminalPrompt(const TerminalPrompt&) = delete;
  TerminalPrompt& operator=(const TerminalPrompt&) = delete;

  // Opens the controlling terminal; false (with *error) when there is none.
  bool Open(std::string* error);
  // Writes the question, reads a line without echo. nullopt for an empty
  // line, the end of input, or once `stopped` says so (checked while waiting).
  std::optional<std::string> Ask(const std::string& question, const std::function<bool()>& stopped);

 private:
  int fd_ = -1;
};

}  // namespace orv::cli
