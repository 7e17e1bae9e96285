/*
 * Default device module: the constructor names the module by its model index, AddIO copies the
 * texts a search found into the fields and appends the module to a product's list, and AddTreeNode
 * hands tree building to AddModuleTreeNode. The device commands here do nothing and report
 * success, and ModbusTransaction reports a send without a reply, so a module that talks to a
 * device has to override them. Show and the setters only touch fields, so they can be called in
 * any order once the object exists.
 */
#include "inventory/io_mod.h"

#include "inventory/io_tree.h"
#include "inventory/name_tables.h"

namespace orv {

// The display name comes from ModelNameOf, which gives an empty text for an index outside the
// model table, so a module built with index 40 has an empty szIOObjName.
TIOMod::TIOMod(int32_t productID, int32_t unitID, int32_t moduleID, int32_t numberChannels,
               int32_t supportedChannelType)
    : TIOObject(IOTYPE_MODULE, ModelNameOf(moduleID)),
      nProductID(productID),
      nModuleID(moduleID),
      nUnitID(unitID),
      nNumberChannels(numberChannels),
      nSupportedChannelType(supportedChannelType) {}

TIOMod::~TIOMod() = default;

void TIOMod::Show() {
  TIOObject::Show();
  // Cleared after the view is made visible, so the refresh counter restarts each time the module
  // is shown.
  nRefreshCount = 0;
}

void TIOMod::SetConnectionStr(const std::string& text) { szConnection = text; }
void TIOMod::SetMacAddress(const std::string& text) { szMacAddress = text; }
void TIOMod::SetSubnetMask(const std::string& text) { szSubnetMask = text; }
void TIOMod::SetGateway(const std::string& text) { szGateway = text; }
void TIOMod::SetLockStatus(const std::string& text) { szLockStatus = text; }
void TIOMod::SetFirmwareVersion(const std::string& text) { szFirmwareVersion = text; }
void TIOMod::SetServerName(const std::string& text) { szServerName = text; }
void TIOMod::SetPassword(const std::string& text) { szPassword = text; }

int32_t TIOMod::ModbusTransaction(uint32_t, uint32_t, uint16_t, const uint8_t*, uint8_t*, bool,
                                  int32_t, bool) {
  // 0 is the "sent without a reply" result, not the -1 failure, so a caller sees no error from a
  // base module.
  return 0;
}

void TIOMod::AddIO(TIOObjList* list, TViewParent* parent, const std::string& connection,
                   const std::string& mac, const std::string& netmask, const std::string& gateway,
                   const std::string& lockStatus, const std::string& firmwareVersion,
                   const std::string& serverName) {
  szConnection = connection;
  // Each module added through here gets this same fixed text, so unless szLocation is changed
  // later, sort mode 2 in TIOProduct::ShowIOTree shows a single group.
  szLocation = "Taiwan";
  szMacAddress = mac;
  szSubnetMask = netmask;
  szGateway = gateway;
  szLockStatus = lockStatus;
  szFirmwareVersion = firmwareVersion;
  szServerName = serverName;
  szPassword.clear();
  if (list) list->push_back(this);
  // pOwnerList records the list even when it is null, so a null pOwnerList also means the module
  // was not appended anywhere.
  pOwnerList = list;
}

// treeView is a TIOTree, parentNode one of its nodes (inventory/io_tree.h).
TIOTreeNode* TIOMod::AddTreeNode(int32_t sortMode, TIOTree* tree, TIOTreeNode* parentNode,
                                 const std::string& groupText) {
  return AddModuleTreeNode(*this, sortMode, tree, parentNode, groupText);
}
// The base commands return a default DeviceResult (code 0, empty reason), so ok() is true for
// every one of them.
void TIOMod::SetOnline(bool) {}
void TIOMod::AnnounceCommands() {}
DeviceResult TIOMod::Restart(const char*) { return {}; }
DeviceResult TIOMod::Reset(const char*) { return {}; }
DeviceResult TIOMod::Upgrade(TProgressBar*, uint16_t, uint32_t, const uint8_t*, const char*) {
  return {};
}
DeviceResult TIOMod::CheckPassword(bool, const char*) { return {}; }
DeviceResult TIOMod::Locate(const uint8_t*, const char*) { return {}; }
DeviceResult TIOMod::ImportConfig(uint32_t, const uint8_t*, const char*) { return {}; }
DeviceResult TIOMod::ExportConfig(std::FILE*, const char*) { return {}; }
DeviceResult TIOMod::ChangeAddress(const uint8_t*, const char*) { return {}; }
void TIOMod::EncodePassword(const char*, uint8_t*) {}

}  // namespace orv
