#pragma once
// ModbusTransaction: build one request, make sure the module's command
// connection is open, exchange, and on failure optionally reconnect and repeat
// once with the same transaction identifier.
#include <atomic>
#include <cstdint>

#include "comm/client_socket.h"
#include "comm/modbus_frame.h"

namespace orv {

// What the owner of a set of devices decides for all of them: the window for
// its inventory, a command-line run for the devices it serves.
struct DeviceIo {
  // Set while the owner shuts down or clears its inventory: no request starts
  // and no connection is closed by SetOnline.
  std::atomic<bool> halted{false};
  // The "Socket Timeout" setting: limit of a connect, and of an exchange
  // that names none of its own.
  std::atomic<int32_t> socketTimeoutMs{5000};
};

// What an exchange needs of the device it talks to.
class ModbusPeer {
 public:
  virtual ~ModbusPeer() = default;
  virtual uint8_t UnitId() const = 0;
  virtual bool Online() const = 0;
  virtual void GoOffline() = 0;  // its connection could not be opened or failed
  // Limit of a connect, and of an exchange that names none of its own.
  virtual int32_t SocketTimeoutMs() const = 0;
  // No request starts while true (DeviceIo::halted of its owner).
  virtual bool IoHalted() const = 0;
};

// Process-wide transaction counter: its low 16 bits are the transaction
// identifier; advanced after every request that passed the parameter checks.
// Atomic because parallel runs exchange with several devices at once.
extern std::atomic<int32_t> TransactionCounter;

// socket is the peer's command socket (null counts as a connection that
// cannot open); frame is the peer's own request buffer; timeoutMs 0 means the
// peer's socket time-out. Result: -1 failure, 0 sent without reply,
// otherwise the reply length.
int32_t ModbusTransact(ModbusPeer& module, ClientSocket* socket, uint8_t (&frame)[kModbusMaxRequest],
                       uint32_t type, uint32_t ref, uint16_t count, const uint8_t* data,
                       uint8_t* reply, bool awaitReply, int32_t timeoutMs, bool retry);

}  // namespace orv
