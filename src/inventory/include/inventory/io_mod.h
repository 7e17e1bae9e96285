#pragma once
// Base class of every device module: the device's identity and network data as
// texts, and the table of operations through which the rest of the program
// asks a device to do things. The base stores data; it does not talk to
// devices (the network classes in devices/ do).
#include <cstdint>
#include <cstdio>
#include <string>

#include "inventory/io_object.h"

namespace orv {

class TIOTree;
struct TIOTreeNode;

// A progress bar a long device operation advances (firmware transfer). The
// window passes its bar, the command line a progress printer, tests a recorder.
class TProgressBar {
 public:
  virtual ~TProgressBar() = default;
  virtual int32_t Position() const = 0;
  virtual void SetPosition(int32_t position) = 0;
  virtual int32_t Max() const { return 0; }
  virtual void SetMax(int32_t max) {}
};

// What a device command ended with: the numeric code the reports and the
// command line's result texts use (0 success), and, for a failure, why in a
// few words ("password refused", "restart refused").
struct DeviceResult {
  int32_t code = 0;
  std::string reason;
  bool ok() const { return code == 0; }
};

class TIOMod : public TIOObject {
 public:
  // name = NAME_MOD[nModuleID]; the caller passes a model index 0..31.
  TIOMod(int32_t nProductID, int32_t nUnitID, int32_t nModuleID, int32_t nNumberChannels,
         int32_t nSupportedChannelType);
  ~TIOMod() override;

  // Init, Quit and Hide as TIOObject.
  void Show() override;  // also resets nRefreshCount

  virtual void SetConnectionStr(const std::string& text);
  virtual void SetMacAddress(const std::string& text);
  virtual void SetSubnetMask(const std::string& text);
  virtual void SetGateway(const std::string& text);
  virtual void SetLockStatus(const std::string& text);
  virtual void SetFirmwareVersion(const std::string& text);
  virtual void SetServerName(const std::string& text);
  virtual void SetPassword(const std::string& text);
  // One Modbus/TCP request. Result -1 failure, 0 sent without a
  // reply, otherwise the reply length. The base returns 0 and sends nothing.
  virtual int32_t ModbusTransaction(uint32_t type, uint32_t ref, uint16_t count,
                                    const uint8_t* data, uint8_t* reply, bool awaitReply,
                                    int32_t timeoutMs, bool retry);
  // Stores the device data and appends the module to list.
  virtual void AddIO(TIOObjList* list, TViewParent* parent, const std::string& connection,
                     const std::string& mac, const std::string& netmask,
                     const std::string& gateway, const std::string& lockStatus,
                     const std::string& firmwareVersion, const std::string& serverName);
  // The module's node in the inventory tree (treeView: TIOTree*,
  // parentNode: TIOTreeNode*); returns the node or null.
  virtual TIOTreeNode* AddTreeNode(int32_t sortMode, TIOTree* tree, TIOTreeNode* parentNode,
                            const std::string& groupText);
  // false: the device is taken as unreachable (network modules close their sockets).
  virtual void SetOnline(bool online);
  // Tells the owner which device commands this module supports (the window
  // enables its menu entries).
  virtual void AnnounceCommands();
  // The device commands; the base succeeds and does nothing.
  // password: zero-terminated; empty means the device's default password.
  virtual DeviceResult Restart(const char* password);
  virtual DeviceResult Reset(const char* password);
  virtual DeviceResult Upgrade(TProgressBar* progressBar, uint16_t crc, uint32_t length,
                               const uint8_t* image, const char* password);
  virtual DeviceResult CheckPassword(bool useGivenPassword, const char* password);
  virtual DeviceResult Locate(const uint8_t* value, const char* password);  // 2 bytes
  virtual DeviceResult ImportConfig(uint32_t length, const uint8_t* text, const char* password);
  // Writes the device's configuration text to file from its current position.
  virtual DeviceResult ExportConfig(std::FILE* file, const char* password);
  virtual DeviceResult ChangeAddress(const uint8_t* address, const char* password);  // 4 bytes
  // Fills the 10-byte password block; the base leaves it alone.
  virtual void EncodePassword(const char* password, uint8_t* block);

  int32_t nProductID;
  int32_t nModuleID;
  int32_t nUnitID;
  int32_t nNumberChannels;
  int32_t nSupportedChannelType;
  std::string szConnection;
  std::string szLocation;
  bool bOnline = true;
  int32_t nRefreshCount = 0;
  int32_t nModuleClass = 0;
  TIOTreeNode* pTreeNode = nullptr;
  std::string szMacAddress;
  std::string szSubnetMask;
  std::string szGateway;
  std::string szLockStatus;
  std::string szFirmwareVersion;
  std::string szServerName;
  std::string szPassword;
  TIOObjList* pOwnerList = nullptr;
};

}  // namespace orv
