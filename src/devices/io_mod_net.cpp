/*
 * Connects the inventory module to its device over up to four client sockets. Lifecycle calls go
 * straight to TIOMod, while address changes, going offline and operation limits apply to every
 * non-null slot. Modbus exchanges run through ModbusTransact on slot 0, with frame_ as the one
 * request buffer. The owner's DeviceIo supplies the halt flag and the socket time-out.
 */
#include "devices/io_mod_net.h"

#include <chrono>

#include "comm/transaction.h"

namespace orv {

TIOModNet::TIOModNet(int32_t productID, int32_t unitID, int32_t moduleID, int32_t numberChannels,
                     int32_t supportedChannelType)
    : TIOMod(productID, unitID, moduleID, numberChannels, supportedChannelType) {}

TIOModNet::~TIOModNet() = default;

void TIOModNet::Init(TIOView* view, TViewParent* parent, TIOObject* owner) {
  TIOMod::Init(view, parent, owner);
}

void TIOModNet::Quit() { TIOMod::Quit(); }

int32_t TIOModNet::SocketTimeoutMs() const { return pDeviceIo ? pDeviceIo->socketTimeoutMs.load() : 5000; }

bool TIOModNet::IoHalted() const { return pDeviceIo && pDeviceIo->halted.load(); }

void TIOModNet::SetConnectionStr(const std::string& text) {
  TIOMod::SetConnectionStr(text);
  // The next connection goes to the new address; an open one stays as it is.
  for (ClientSocket* s : pSockets) {
    if (s) s->SetHost(text);
  }
}

int32_t TIOModNet::ModbusTransaction(uint32_t type, uint32_t ref, uint16_t count,
                                     const uint8_t* data, uint8_t* reply, bool awaitReply,
                                     int32_t timeoutMs, bool retry) {
  // frame_ keeps the request built here, so a caller can match a reply's transaction id against
  // its first two bytes.
  return ModbusTransact(*this, pSockets[0], frame_, type, ref, count, data, reply, awaitReply,
                        timeoutMs, retry);
}

void TIOModNet::AddIO(TIOObjList* list, TViewParent* parent, const std::string& connection,
                      const std::string& mac, const std::string& netmask,
                      const std::string& gateway, const std::string& lockStatus,
                      const std::string& firmwareVersion, const std::string& serverName) {
  TIOMod::AddIO(list, parent, connection, mac, netmask, gateway, lockStatus, firmwareVersion,
                serverName);
}

void TIOModNet::SetOnline(bool online) {
  TIOMod::SetOnline(online);
  // While the owner halts device I/O the sockets stay open even though the module is marked
  // offline; otherwise every open socket is closed, so the next exchange connects anew.
  if (!online && !IoHalted()) Disconnect();
}

void TIOModNet::Disconnect() {
  // Close() on a socket that is not open only releases its idle worker.
  for (ClientSocket* s : pSockets) {
    if (s) s->Close();
  }
}


void TIOModNet::BeginOperation(int64_t limitMs) {
  for (ClientSocket* s : pSockets) {
    if (!s) continue;
    // Clears an abort left from an earlier operation, which would otherwise fail the new one at
    // once; a limitMs of 0 or less leaves no deadline at all.
    s->ClearAbort();
    if (limitMs > 0) s->SetDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs));
    else s->ClearDeadline();
  }
}

void TIOModNet::AbortOperation() {
  for (ClientSocket* s : pSockets)
    if (s) s->Abort();
}

void TIOModNet::EndOperation() {
  for (ClientSocket* s : pSockets) {
    if (!s) continue;
    s->ClearDeadline();
    s->ClearAbort();
  }
}

}  // namespace orv
