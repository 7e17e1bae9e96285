#include "comm/socket_io.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "comm/exchange.h"
#include "common/trace.h"

namespace orv {
namespace {

// The connection seen through its per-call time limit (SO_RCVTIMEO/SNDTIMEO).
class SocketStream : public ByteStream {
 public:
  explicit SocketStream(ClientSocket& socket) : socket_(socket) {}

  int32_t Write(const uint8_t* data, int32_t n) override {
    if (socket_.Expired()) return -1;
    for (;;) {
      // A request longer than one chunk goes out in several writes; MSG_MORE
      // lets the kernel put them into one segment instead of two.
      const int flags = MSG_NOSIGNAL | (more_ ? MSG_MORE : 0);
      const ssize_t r = ::send(socket_.Fd(), data, static_cast<size_t>(n), flags);
      if (r >= 0) return static_cast<int32_t>(r);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return -1;
    }
  }

  int32_t Read(uint8_t* data, int32_t n) override {
    if (socket_.Expired()) return -1;
    for (;;) {
      const ssize_t r = ::recv(socket_.Fd(), data, static_cast<size_t>(n), 0);
      if (r > 0) return static_cast<int32_t>(r);
      if (r == 0) {  // the device closed the connection
        socket_.CloseConnection();
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return -1;
    }
  }

  bool Connected() const override { return socket_.Connected(); }
  void Deactivate() override { socket_.CloseConnection(); }
  void MoreFollows(bool more) override { more_ = more; }

 private:
  ClientSocket& socket_;
  bool more_ = false;
};

// Throws away reply bytes a previous failed exchange left behind, so they are
// not taken for the answer to the next request.
void DiscardPending(ClientSocket& socket) {
  uint8_t sink[256];
  for (;;) {
    const ssize_t r = ::recv(socket.Fd(), sink, sizeof sink, MSG_DONTWAIT);
    if (r > 0) continue;
    if (r == 0) socket.CloseConnection();
    if (r < 0 && errno == EINTR) continue;
    break;
  }
}

}  // namespace

bool RunSocketConnect(ClientSocket& socket, int32_t timeoutMs) {
  if (socket.Connected()) return true;
  if (socket.Expired()) return false;
  const int32_t limit = socket.LimitWithinDeadline(timeoutMs > 0 ? timeoutMs : 1);
  ORV_TRACE("Connect " + socket.Host() + ":" + std::to_string(socket.Port()) +
            ", Timeout=" + std::to_string(limit));
  const bool ok = socket.Open(limit);
  ORV_TRACE(std::string(ok ? "Connected " : "Connect failed ") + socket.Host());
  return ok;
}

int32_t RunSocketRW(ClientSocket& socket, int32_t timeoutMs, const uint8_t* request,
                    int32_t requestLength, uint8_t* reply, int32_t replyLength) {
  if (!socket.Connected() || socket.Expired()) return -1;
  // No single read or write outlasts the operation's end.
  socket.ApplyTimeLimit(socket.LimitWithinDeadline(timeoutMs));
  if (socket.dirty) DiscardPending(socket);
  TraceExchangeStart(socket.Host().c_str(), timeoutMs);
  SocketStream stream(socket);
  const int32_t r = RWModbusContinue(stream, request, requestLength, 0, reply, replyLength);
  // A time-out or an early stop may leave reply bytes behind.
  socket.dirty = r < 0 && socket.Connected();
  return r;
}

}  // namespace orv
