/*
 * Keeps one TCP connection to host_ on port_, holding the descriptor in an atomic. Open connects
 * within a time limit and then returns the socket to blocking I/O. ApplyTimeLimit sets the send
 * and receive timeouts, skipping setsockopt when the limit matches appliedLimitMs_. An optional
 * deadline, held as steady-clock nanoseconds with 0 meaning none, lets Expired and
 * LimitWithinDeadline cut each step to the time left; aborted_ makes Expired true at once. Closing
 * resets the descriptor and the cached limit together.
 */
#include "comm/client_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "common/trace.h"

namespace orv {

ClientSocket::ClientSocket() = default;

ClientSocket::~ClientSocket() { Close(); }

void ClientSocket::SetHost(const std::string& host) { host_ = host; }

void ClientSocket::Close() { CloseConnection(); }

void ClientSocket::CloseConnection() {
  // exchange takes the descriptor and leaves -1 in one step, so two calls close it only once.
  const int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
  // Forgetting the applied limit makes the next socket get its timeouts set afresh.
  appliedLimitMs_ = -1;
  dirty = false;
}

void ClientSocket::ApplyTimeLimit(int32_t limitMs) {
  if (limitMs < 1) limitMs = 1;  // 0 would mean "wait for ever" to the kernel
  const int fd = fd_.load();
  if (fd < 0 || limitMs == appliedLimitMs_) return;
  timeval tv{};
  tv.tv_sec = limitMs / 1000;
  // Splits the limit into seconds and microseconds: 1500 ms gives 1 s and 500000 µs.
  tv.tv_usec = (limitMs % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  appliedLimitMs_ = limitMs;
}

void ClientSocket::SetDeadline(std::chrono::steady_clock::time_point end) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(end.time_since_epoch()).count();
  // Zero means "no deadline", so a deadline that falls exactly on the clock's epoch is stored as 1
  // ns.
  deadlineNs_.store(ns == 0 ? 1 : ns);
}

void ClientSocket::ClearDeadline() { deadlineNs_.store(0); }

bool ClientSocket::Expired() const {
  if (aborted_.load()) return true;
  const int64_t end = deadlineNs_.load();
  if (end == 0) return false;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  return now >= end;
}

int32_t ClientSocket::LimitWithinDeadline(int32_t limitMs) const {
  const int64_t end = deadlineNs_.load();
  if (end == 0) return limitMs;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  // A 5000 ms limit with 1200 ms left gives 1200; once the deadline has passed the result is 1 ms,
  // never 0.
  const int64_t left = (end - now) / 1000000;
  if (left < 1) return 1;
  return left < limitMs ? static_cast<int32_t>(left) : limitMs;
}

bool ClientSocket::Open(int32_t limitMs) {
  if (Connected()) return true;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  // The host must be an IPv4 address in dotted form; names are not resolved.
  if (::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr) != 1) return false;

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool ok = false;
  // Non-blocking connect: the code polls for writability within limitMs (at least 1 ms), then
  // SO_ERROR tells whether the connect succeeded. Any errno other than EINPROGRESS fails at once.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs < 1 ? 1 : limitMs);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLOUT, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      ok = err == 0;
      break;
    }
  }
  if (!ok) {
    ::close(fd);
    return false;
  }
  // Back to blocking I/O; time limits come from SO_RCVTIMEO/SO_SNDTIMEO.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  const int one = 1;
  // Requests are written whole; do not let Nagle hold back the second chunk.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  appliedLimitMs_ = -1;
  dirty = false;
  // The descriptor is stored last, once the socket is fully set up and the cached limit reset.
  fd_.store(fd);
  return true;
}

}  // namespace orv
