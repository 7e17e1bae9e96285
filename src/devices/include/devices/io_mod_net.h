#pragma once
// Device module reached over the network: four client-socket slots (the first
// is the command connection), the Modbus/TCP request and closing connections.
#include <cstdint>
#include <string>

#include "comm/client_socket.h"
#include "comm/modbus_frame.h"
#include "comm/transaction.h"
#include "inventory/io_mod.h"

namespace orv {

class TIOModNet : public TIOMod, public ModbusPeer {
 public:
  TIOModNet(int32_t nProductID, int32_t nUnitID, int32_t nModuleID, int32_t nNumberChannels,
            int32_t nSupportedChannelType);
  ~TIOModNet() override;

  void Init(TIOView* view, TViewParent* parent, TIOObject* owner) override;
  void Quit() override;
  // The next connection goes to the new address.
  void SetConnectionStr(const std::string& text) override;
  int32_t ModbusTransaction(uint32_t type, uint32_t ref, uint16_t count, const uint8_t* data,
                            uint8_t* reply, bool awaitReply, int32_t timeoutMs,
                            bool retry) override;
  void AddIO(TIOObjList* list, TViewParent* parent, const std::string& connection,
             const std::string& mac, const std::string& netmask, const std::string& gateway,
             const std::string& lockStatus, const std::string& firmwareVersion,
             const std::string& serverName) override;
  // false closes the sockets, unless the owner halted device I/O.
  void SetOnline(bool online) override;

  // What an exchange needs: the unit id, bOnline, SetOnline(false), and from
  // the owner's DeviceIo the halt and the "Socket Timeout" setting.
  uint8_t UnitId() const override { return static_cast<uint8_t>(nUnitID & 0xFF); }
  bool Online() const override { return bOnline; }
  void GoOffline() override { SetOnline(false); }
  int32_t SocketTimeoutMs() const override;
  bool IoHalted() const override;

  // Handed by the owner (the product, a command-line run); not owned. Null:
  // never halted, 5000 ms.
  const DeviceIo* pDeviceIo = nullptr;

  virtual void Disconnect();                    // closes every open socket

  // An overall time limit for one operation on the device (limitMs > 0), and
  // an abort of the operation under way; EndOperation lifts both. While
  // either holds, the device's exchanges fail (see ClientSocket::Expired).
  void BeginOperation(int64_t limitMs);
  void AbortOperation();
  void EndOperation();

  // Socket slots; slot 0 is the command socket. Owned by the class that
  // creates them (TIOModRemoteE).
  ClientSocket* pSockets[4] = {nullptr, nullptr, nullptr, nullptr};

 protected:
  uint8_t frame_[kModbusMaxRequest] = {};
};

}  // namespace orv
