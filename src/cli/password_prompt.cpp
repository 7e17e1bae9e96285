/*
 * Asks for a password on /dev/tty rather than stdin, so it works while stdin and stdout are
 * redirected. Open must succeed before Ask, or Ask returns nullopt. Ask turns echo off and polls
 * in 200 ms steps so the stopped callback is checked while waiting. It collects input up to the
 * first newline, restores the terminal modes, and returns nothing for an empty, unfinished or
 * stopped answer.
 */
#include "cli/password_prompt.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace orv::cli {

namespace {
// Characters past this many are dropped, but reading continues to the end of the line.
constexpr std::size_t kMaxAnswer = 1024;

void WriteAll(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Gives up silently on an error or a zero-length write.
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}
}  // namespace

TerminalPrompt::~TerminalPrompt() {
  if (fd_ >= 0) ::close(fd_);
}

bool TerminalPrompt::Open(std::string* error) {
  fd_ = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd_ < 0 || !::isatty(fd_)) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    *error = "--ask-password needs a terminal to ask on (" + std::string(std::strerror(errno)) +
             "); give the passwords with --password-file or ORVISTAR_PASSWORD";
    return false;
  }
  return true;
}

std::optional<std::string> TerminalPrompt::Ask(const std::string& question, const std::function<bool()>& stopped) {
  if (fd_ < 0) return std::nullopt;
  termios saved {};
  const bool haveModes = ::tcgetattr(fd_, &saved) == 0;
  if (haveModes) {
    termios quiet = saved;
    // ECHONL is cleared too, so not even the Enter key echoes; the newline written after reading
    // moves the cursor to a fresh line. TCSAFLUSH discards anything typed before the question.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    // Canonical mode keeps line editing, so reads deliver whole lines ended by the newline that
    // completes the answer.
    quiet.c_lflag |= ICANON;
    ::tcsetattr(fd_, TCSAFLUSH, &quiet);
  }
  WriteAll(fd_, question);
  std::string answer;
  bool ended = false, complete = false;
  while (!ended) {
    if (stopped && stopped()) break;
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, 200);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (r == 0) continue;
    char buf[256];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // A read of zero bytes means the end of input; complete stays false, so the answer is refused.
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n' || buf[i] == '\r') {
        ended = complete = true;
        break;
      }
      if (answer.size() < kMaxAnswer) answer += buf[i];
    }
  }
  if (haveModes) ::tcsetattr(fd_, TCSAFLUSH, &saved);
  WriteAll(fd_, "\n");
  std::string keep;
  keep.swap(answer);
  if (!complete || keep.empty()) {
    // Whatever was typed goes no further.
    std::fill(keep.begin(), keep.end(), '\0');
    return std::nullopt;
  }
  return keep;
}

}  // namespace orv::cli
