#pragma once
// The command connection of a device module: a TCP client socket with host
// and port; connect and request/reply exchanges run on the caller's thread
// (socket_io.h).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace orv {

class ClientSocket {
 public:
  ClientSocket();
  ~ClientSocket();
  ClientSocket(const ClientSocket&) = delete;
  ClientSocket& operator=(const ClientSocket&) = delete;

  void SetHost(const std::string& host);  // dotted IPv4 address
  const std::string& Host() const { return host_; }
  void SetPort(uint16_t port) { port_ = port; }
  uint16_t Port() const { return port_; }
  void SetBlocking(bool blocking) { blocking_ = blocking; }  // the module's "blocking" mode
  bool Blocking() const { return blocking_; }

  bool Connected() const { return fd_.load() >= 0; }
  // Closes the connection (if open). Never while an exchange on it runs.
  void Close();

  // --- used by the exchange ---
  // Connects within limitMs. Returns true when connected.
  bool Open(int32_t limitMs);
  // Closes the file descriptor.
  void CloseConnection();
  int Fd() const { return fd_.load(); }
  // Per-direction time limits, applied to the descriptor only when they change.
  void ApplyTimeLimit(int32_t limitMs);
  // Set after an exchange that may have left reply bytes unread (time-out or
  // early stop); the next exchange discards what is pending first.
  bool dirty = false;

  // The end of what the owner does with the device (an operation's overall
  // time limit) and an abort request (a second Ctrl-C). Once the end passed
  // or an abort was asked, no connect starts and every exchange fails at its
  // next read or write: a device that trickles its reply byte by byte cannot
  // hold an operation for ever. Thread-safe.
  void SetDeadline(std::chrono::steady_clock::time_point end);
  void ClearDeadline();
  void Abort() { aborted_.store(true); }
  void ClearAbort() { aborted_.store(false); }
  bool Expired() const;
  // Milliseconds until the end (at least 1), or `limitMs` when that is sooner
  // or there is no end.
  int32_t LimitWithinDeadline(int32_t limitMs) const;

 private:
  std::atomic<int64_t> deadlineNs_{0};  // steady clock; 0: none
  std::atomic<bool> aborted_{false};
  std::string host_;
  uint16_t port_ = 0;
  bool blocking_ = false;
  std::atomic<int> fd_{-1};
  int32_t appliedLimitMs_ = -1;
};

}  // namespace orv
