// The main window's commands: the menu reached through the four menu buttons,
// the command toolbar, the two pop-up menus and the rules that enable them.
#include <QAction>
#include <QDialog>
#include <QFile>
#include <QMenu>
#include <QApplication>
#include <QStyle>
#include <QPixmap>
#include <QToolBar>
#include <QShortcut>
#include <QToolButton>
#include <map>
#include <QTreeWidget>

#include "ui/main/frm_about.h"
#include "ui/main/frm_mod_add.h"
#include "ui/main/frm_q6000.h"
#include "ui/main/frm_main.h"
#include "ui/search/frm_search_wait.h"
#include "ui/common/ui_support.h"
#include "common/trace.h"
#include "batch/plan.h"
#include "ui/batch/frm_batch.h"
#include "common/safe_file.h"
#include "inventory/name_tables.h"
#include "ui/batch/frm_ip_change.h"
#include "host/routes.h"
#include "ui/main/frm_nic.h"

namespace orv::ui {


// Long by choice: the window's menus and toolbar as one flat list of
// actions, in the order the menus show them.
void TfmMain::BuildCommands() {
  // Tree images: 0 unused, 1 product, 2 address, 3 name, 4 unused, 5 digital,
  // 6 analog, 7 temperature (the last four are devices).
  const QIcon none;
  // One icon serves index 3 and the three device kinds 5 to 7; indices 0 and 4 get an empty icon.
  const QIcon deviceIcon = CommandIcon("network-server", QStyle::SP_ComputerIcon);
  ImageList1 = {none,
                CommandIcon("computer", QStyle::SP_ComputerIcon),
                CommandIcon("network-wired", QStyle::SP_DriveNetIcon),
                deviceIcon,
                none,
                deviceIcon,
                deviceIcon,
                deviceIcon};
  // Of the thirteen slots only 0, 1, 2, 5, 7, 10, 11 and 12 get pictures. The button helpers index
  // this vector, so an image number must stay below 13.
  ImageList2.assign(13, QIcon());
  ImageList2[0] = CommandIcon("edit-find", QStyle::SP_FileDialogContentsView);
  ImageList2[1] = CommandIcon("network-wired", QStyle::SP_DriveNetIcon);
  ImageList2[2] = CommandIcon("computer", QStyle::SP_ComputerIcon);
  ImageList2[5] = CommandIcon("document-open", QStyle::SP_DialogOpenButton);
  ImageList2[7] = CommandIcon("system-software-update", QStyle::SP_ArrowUp);
  ImageList2[10] = CommandIcon("preferences-system-network", QStyle::SP_DriveNetIcon);
  ImageList2[11] = CommandIcon("document-save", QStyle::SP_DialogSaveButton);
  // The auto-search toolbar button uses slot 12, which is the same picture as the search menu
  // item.
  ImageList2[12] = ImageList2[0];

  // Each action gets an object name, so it can be found by name from outside the window.
  auto action = [this](QMenu* menu, const char* name, const QString& text) {
    auto* a = menu->addAction(text);
    a->setObjectName(name);
    return a;
  };

  // muMain's own actions are the four submenus, so EnableMainCommands turns whole menus on or off
  // through them.
  muMain = new QMenu(this);
  muMain->setObjectName("muMain");
  muFile = muMain->addMenu("File");
  muFile->setObjectName("muFile");
  muSystem = muMain->addMenu("System");
  muSystem->setObjectName("muSystem");
  muSort = muMain->addMenu("Sort");
  muSort->setObjectName("muSort");
  muHelp = muMain->addMenu("Help");
  muHelp->setObjectName("muHelp");

  ExportDeviceList1 = action(muFile, "ExportDeviceList1", "Export Device List...");
  connect(ExportDeviceList1, &QAction::triggered, this, &TfmMain::ExportDeviceList1Click);
  Exit1 = action(muFile, "Exit1", "Exit");
  connect(Exit1, &QAction::triggered, this, &TfmMain::Exit1Click);
  muRescan = action(muSystem, "muRescan", "Auto Search RTU");
  muRescan->setIcon(ImageList2[0]);
  connect(muRescan, &QAction::triggered, this, &TfmMain::muRescanClick);
  muNIC = action(muSystem, "muNIC", "Network Interface");
  connect(muNIC, &QAction::triggered, this, &TfmMain::muNICClick);
  muAST = action(muSystem, "muAST", "Auto Search Timeout");
  connect(muAST, &QAction::triggered, this, &TfmMain::muASTClick);
  muByConnection = action(muSort, "muByConnection", "By Connection");
  muByConnection->setIcon(ImageList2[1]);
  muByConnection->setCheckable(true);
  connect(muByConnection, &QAction::triggered, this, &TfmMain::muByConnectionClick);
  muByModule = action(muSort, "muByModule", "By RTU");
  muByModule->setIcon(ImageList2[2]);
  muByModule->setCheckable(true);
  connect(muByModule, &QAction::triggered, this, &TfmMain::muByModuleClick);
  // The wiring guide has no viewer here; the item stays hidden.
  muHelp3k = action(muHelp, "muHelp3k", "Wiring Guide for Vexilon6200");
  // The action is still created and named; it is only hidden.
  muHelp3k->setVisible(false);
  muAbout = action(muHelp, "muAbout", "About Orvistar");
  connect(muAbout, &QAction::triggered, this, &TfmMain::muAboutClick);

  // ToolBar1: one captioned button per top-level item, dropping its menu down.
  // Alt+F, Alt+S, Alt+O, Alt+H (and Alt+D below) open them from the keyboard.
  const std::map<QString, QString> mnemonic = {{"File", "&File"}, {"System", "&System"}, {"Sort", "S&ort"},
                                               {"Help", "&Help"}};
  // Each button is named tb plus the menu name without its first two letters (muFile gives
  // tbFile). mnemonic.at throws for a title without an entry, so a new top-level menu needs one.
  for (QMenu* m : {muFile, muSystem, muSort, muHelp}) {
    auto* b = new QToolButton(ToolBar1);
    b->setObjectName("tb" + m->objectName().mid(2));
    b->setText(mnemonic.at(m->title()));
    b->setAccessibleName(m->title());
    b->setMenu(m);
    // InstantPopup opens the menu on a plain click, as a menu bar does.
    b->setPopupMode(QToolButton::InstantPopup);
    b->setAutoRaise(true);
    ToolBar1->addWidget(b);
    // menuButtons_ keeps the order File, System, Sort, Help, then Device; the F10 shortcut uses
    // the front one.
    menuButtons_.push_back(b);
  }

  auto button = [this](const char* name, int image, const QString& hint) {
    // widgetForAction gives the tool button made for the action, which then carries the same
    // object name.
    auto* a = ToolBar2->addAction(ImageList2[static_cast<std::size_t>(image)], hint);
    a->setObjectName(name);
    a->setToolTip(hint);
    if (QWidget* w = ToolBar2->widgetForAction(a)) w->setObjectName(name);
    return a;
  };
  btnAutoSearch = button("btnAutoSearch", 12, "Auto search RTU");
  connect(btnAutoSearch, &QAction::triggered, this, &TfmMain::muRescanClick);
  ToolBar2->addSeparator()->setObjectName("ToolButton1");
  btnSortCon = button("btnSortCon", 1, "Sort by connection");
  // The sort buttons are checkable like their menu items and call the same handlers.
  btnSortCon->setCheckable(true);
  connect(btnSortCon, &QAction::triggered, this, &TfmMain::muByConnectionClick);
  btnSortServer = button("btnSortServer", 2, "Sort by RTU");
  btnSortServer->setCheckable(true);
  connect(btnSortServer, &QAction::triggered, this, &TfmMain::muByModuleClick);
  // The batch buttons follow the selection (the device menu's enabling rule).
  auto batchButton = [this](const char* name, int image, const QString& hint,
                            void (TfmMain::*handler)()) {
    auto* b = new QToolButton(ToolBar2);
    b->setObjectName(name);
    b->setIcon(ImageList2[static_cast<std::size_t>(image)]);
    b->setToolTip(hint);
    b->setAccessibleName(hint);
    b->setAutoRaise(true);
    // These buttons start disabled; muModRemoteEPopup turns them on according to the selection.
    b->setEnabled(false);
    ToolBar2->addWidget(b);
    connect(b, &QToolButton::clicked, this, handler);
    return b;
  };
  btnUpgrade = batchButton("btnUpgrade", 7, "Upgrade Firmware", &TfmMain::btnUpgradeClick);
  btnImport = batchButton("btnImport", 5, "Import Setting", &TfmMain::btnImportClick);
  btnExport = batchButton("btnExport", 11, "Export Setting", &TfmMain::btnExportClick);
  btnChangeIP = batchButton("btnChangeIP", 10, "Change IP Address", &TfmMain::btnChangeIPClick);
  // Tab and Shift+Tab reach the command buttons too, not only the menus.
  for (QAction* a : ToolBar2->actions())
    if (QWidget* w = ToolBar2->widgetForAction(a); w && !a->isSeparator()) w->setFocusPolicy(Qt::TabFocus);

  muVexil = new QMenu(this);
  muVexil->setObjectName("muVexil");
  // The product node's pop-up menu holds only this add command.
  muAddPodModule = action(muVexil, "muAddPodModule", "Add Q6200 Series I/O Server");
  connect(muAddPodModule, &QAction::triggered, this, &TfmMain::muAddModuleClick);

  muModRemoteE = new QMenu(this);
  muModRemoteE->setObjectName("muModRemoteE");
  muModRemoteE->setTitle("Device");
  FirmwareUpgrade1 = action(muModRemoteE, "FirmwareUpgrade1", "Firmware Upgrade");
  connect(FirmwareUpgrade1, &QAction::triggered, this, &TfmMain::btnUpgradeClick);
  Import1 = action(muModRemoteE, "Import1", "Import");
  connect(Import1, &QAction::triggered, this, &TfmMain::btnImportClick);
  Export1 = action(muModRemoteE, "Export1", "Export");
  connect(Export1, &QAction::triggered, this, &TfmMain::btnExportClick);
  ChangeIP1 = action(muModRemoteE, "ChangeIP1", "Change IP Address");
  connect(ChangeIP1, &QAction::triggered, this, &TfmMain::btnChangeIPClick);
  N2 = muModRemoteE->addSeparator();
  N2->setObjectName("N2");
  CheckPassword1 = action(muModRemoteE, "CheckPassword1", "Check Password...");
  connect(CheckPassword1, &QAction::triggered, this, &TfmMain::muCheckPasswordClick);
  muRemoteERestartModule = action(muModRemoteE, "muRemoteERestartModule", "Restart System");
  connect(muRemoteERestartModule, &QAction::triggered, this, &TfmMain::muRemoteERestartModuleClick);
  muDelModule = action(muModRemoteE, "muDelModule", "Delete Module");
  // Delete Module stays hidden but connected; the enabling rules never turn it back on.
  muDelModule->setVisible(false);
  connect(muDelModule, &QAction::triggered, this, &TfmMain::muDelModuleClick);
  N1 = muModRemoteE->addSeparator();
  N1->setObjectName("N1");
  muRemoteEResetModule = action(muModRemoteE, "muRemoteEResetModule", "Reset to Default");
  connect(muRemoteEResetModule, &QAction::triggered, this, &TfmMain::muRemoteEResetModuleClick);
  // The enabling is worked out anew each time the menu opens, whether from a right-click or from
  // the Device button.
  connect(muModRemoteE, &QMenu::aboutToShow, this, &TfmMain::muModRemoteEPopup);

  // Every batch command without a right-click: the device menu on a fifth
  // button of the menu bar.
  auto* device = new QToolButton(ToolBar1);
  device->setObjectName("tbDevice");
  // The ampersand makes Alt+D open the device menu.
  device->setText("&Device");
  device->setAccessibleName("Device");
  device->setMenu(muModRemoteE);
  device->setPopupMode(QToolButton::InstantPopup);
  device->setAutoRaise(true);
  ToolBar1->addWidget(device);
  menuButtons_.push_back(device);

  // Shortcuts for a new search and the batch commands. The actions also sit
  // on the window itself: a menu that is not open takes no shortcuts. They
  // follow the commands' enabling (no selection, no shortcut); a reset has
  // none, since it destroys settings.
  const std::pair<QAction*, QKeySequence> keys[] = {{muRescan, QKeySequence(Qt::Key_F5)},
                                                    {FirmwareUpgrade1, QKeySequence(Qt::CTRL | Qt::Key_U)},
                                                    {Import1, QKeySequence(Qt::CTRL | Qt::Key_I)},
                                                    {Export1, QKeySequence(Qt::CTRL | Qt::Key_E)},
                                                    {ChangeIP1, QKeySequence(Qt::CTRL | Qt::Key_P)},
                                                    {muRemoteERestartModule, QKeySequence(Qt::CTRL | Qt::Key_R)}};
  for (const auto& [a, key] : keys) {
    a->setShortcut(key);
    // Because the window holds the same action objects, disabling them in the menu also disables
    // their shortcuts.
    addAction(a);
  }

  // F10 opens the first menu, as in other desktop programs.
  auto* f10 = new QShortcut(QKeySequence(Qt::Key_F10), this);
  connect(f10, &QShortcut::activated, this, [this] {
    // F10 obeys EnableMainCommands: with the menu buttons disabled it does nothing.
    if (!menuButtons_.empty() && menuButtons_.front()->isEnabled()) menuButtons_.front()->showMenu();
  });
}

void TfmMain::EnableMainCommands(bool on) {
  // The menu buttons, the three toolbar actions and every menu action switch together. The four
  // batch tool buttons are left as they are; SetBatchEnabled controls them.
  for (QToolButton* b : menuButtons_) b->setEnabled(on);
  for (QAction* a : {btnAutoSearch, btnSortCon, btnSortServer}) a->setEnabled(on);
  for (QAction* a : muMain->actions()) a->setEnabled(on);
  for (QAction* a : muVexil->actions()) a->setEnabled(on);
  for (QAction* a : muModRemoteE->actions()) a->setEnabled(on);
}

void TfmMain::SetBatchEnabled(bool on) {
  for (QToolButton* b : {btnUpgrade, btnImport, btnExport, btnChangeIP}) b->setEnabled(on);
  // The batch buttons and every device menu action change together.
  for (QAction* a : muModRemoteE->actions()) a->setEnabled(on);
}

void TfmMain::InitFunctionBtnFalse() { SetBatchEnabled(false); }
void TfmMain::InitFunctionBtnTrue() { SetBatchEnabled(true); }

void TfmMain::muModRemoteEPopup() {
  // Everything starts off; with no inventory or an empty selection it stays that way.
  InitFunctionBtnFalse();
  if (!mScoutix || mScoutix->SelectedList.empty()) return;
  std::vector<int32_t> codes;
  bool mixed = false;
  for (TIOObject* o : mScoutix->IOObjList) {
    if (!o || o->nIOType != IOTYPE_MODULE) continue;
    auto* m = static_cast<TIOMod*>(o);
    for (const std::string& mac : mScoutix->SelectedList) {
      // Each selected MAC that matches a module adds that module's model code, and only the first
      // 256 matches are kept. A duplicate MAC in the selection adds the same code twice.
      if (m->szMacAddress != mac || codes.size() >= 256) continue;
      codes.push_back(m->nModuleID);
      // mixed is set once any earlier code differs from the latest. With codes 5, 5, 7 the third
      // match sets it, so Import and Upgrade stay off while the other commands come on.
      for (std::size_t i = 0; i + 1 < codes.size(); ++i)
        if (codes[i] != codes.back()) mixed = true;
    }
  }
  // These commands only need a non-empty selection; the hidden Delete Module stays off.
  btnChangeIP->setEnabled(true);
  btnExport->setEnabled(true);
  for (QAction* a : {ChangeIP1, Export1, CheckPassword1, muRemoteERestartModule, muRemoteEResetModule})
    a->setEnabled(true);
  // Import and firmware need one model (a selection matching nothing counts
  // as one model).
  if (!mixed) {
    btnImport->setEnabled(true);
    btnUpgrade->setEnabled(true);
    for (QAction* a : {Import1, FirmwareUpgrade1}) a->setEnabled(true);
  }
}

// Selection changes reuse the menu's rule, so the toolbar buttons follow the selection.
void TfmMain::DeviceSelectionChanged() { muModRemoteEPopup(); }

void TfmMain::PopupDeviceMenu(const QPoint& globalPos) { muModRemoteE->popup(globalPos); }

void TfmMain::PopupTreeMenu(QTreeWidgetItem* item, const QPoint& globalPos) {
  // A tree item carries its inventory object as a void pointer in column 0's UserRole.
  TIOObject* o = item ? static_cast<TIOObject*>(item->data(0, Qt::UserRole).value<void*>()) : nullptr;
  if (!o || !mScoutix) return;
  if (o->nIOType == IOTYPE_MODULE) {
    // A right-click on a module replaces the whole selection with that module alone. The enabling
    // is then recomputed before the menu opens.
    mScoutix->SelectedList = {static_cast<TIOMod*>(o)->szMacAddress};
    muModRemoteEPopup();
    muModRemoteE->popup(globalPos);
  } else if (o->nIOType == IOTYPE_PRODUCT) {
    // A product node shows the add menu; other node kinds show nothing.
    muVexil->popup(globalPos);
  }
}

void TfmMain::muRemoteERestartModuleClick() {
  if (!mScoutix) return;
  TfmRestart dialog(mScoutix.get(), this);
  dialog.exec();
  // The tree and list are refreshed only when the dialog reports an inventory change.
  ShowSeenDevices(dialog);
}

void TfmMain::ExportDeviceList1Click() {
  if (!mScoutix) return;
  // A sheet that loads back as an address plan: fill in the "ip" column.
  SaveCsvFile(this, "Export Device List", "The device list", [this] {
    std::vector<SheetDevice> sheet;
    for (TIOObject* o : mScoutix->IOObjList) {
      if (!o || o->nIOType != IOTYPE_MODULE) continue;
      const auto* m = static_cast<const TIOMod*>(o);
      sheet.push_back({m->szServerName, ModelNameOf(m->nModuleID), m->szMacAddress, m->szConnection, m->szSubnetMask,
                       m->szGateway, m->szFirmwareVersion});
    }
    return DeviceSheetCsv(sheet);
  });
}

void TfmMain::muCheckPasswordClick() {
  if (!mScoutix) return;
  TfmCheckPassword dialog(mScoutix.get(), this);
  dialog.exec();
}

void TfmMain::ShowSeenDevices(const TBatchListDialog& dialog) {
  // What the verifying search saw (a new revision, a new address) shows in
  // the tree and the list without a new search.
  if (!dialog.InventoryChanged() || !mScoutix) return;
  // Names are rebuilt first, then the tree is shown again in the current sort mode, and an open
  // device list refreshes itself.
  mScoutix->BuildIONameList();
  SortAndShow(nSortMode);
  if (DeviceList()) DeviceList()->btnRefreshClick();
}

void TfmMain::muRemoteEResetModuleClick() {
  if (!mScoutix) return;
  // The question names how many devices it touches; No is the default.
  const std::size_t n = mScoutix->SelectedList.size();
  // Example: three selected devices give "reset 3 devices"; a selection of zero or one gives the
  // singular wording.
  const QString question = n > 1 ? "Do you really want to reset " + QString::number(n) + " devices to default?"
                                 : QString("Do you really want to reset device to default?");
  // Any answer but Yes returns, including closing the box; MB_DEFNO makes Enter choose No.
  if (ShowMessage(this, question, "Warning", MsgIcon::Warning, MB_YESNO | MB_DEFNO) != MB_YES)
    return;
  bool rescan = false;
  {
    TfmReset dialog(mScoutix.get(), this);
    dialog.exec();
    rescan = dialog.RescanRequested;
    // When a rescan is requested, the refresh is skipped and the rescan follows instead.
    if (!rescan) ShowSeenDevices(dialog);
  }
  if (rescan) muRescanClick();  // the dialog and its references to the inventory are gone
}

void TfmMain::btnUpgradeClick() {
  if (!mScoutix) return;
  TfmUpgradeFirmware dialog(mScoutix.get(), this);
  dialog.exec();
  ShowSeenDevices(dialog);
}

void TfmMain::btnImportClick() {
  if (!mScoutix) return;
  const std::size_t n = mScoutix->SelectedList.size();
  // The same count wording as the reset question, with No as the default button.
  const QString what = n > 1 ? "WARNING: Current IO and system settings of " + QString::number(n) +
                                   " devices will be overwritten.\n\nClick yes to confirm."
                             : QString("WARNING: Current IO and system settings will be overwritten.\n\nClick yes to confirm.");
  if (ShowMessage(this, what, "Confirm", MsgIcon::Question, MB_YESNO | MB_DEFNO) != MB_YES)
    return;
  TfmImport dialog(mScoutix.get(), this);
  dialog.exec();
  ShowSeenDevices(dialog);
}

void TfmMain::btnExportClick() {
  if (!mScoutix) return;
  TfmExport dialog(mScoutix.get(), this);
  dialog.exec();
}

void TfmMain::btnChangeIPClick() {
  if (!mScoutix) return;
  bool rescan = false;
  {
    // The dialog gets the address of the chosen network interface.
    TfmIPChange dialog(mScoutix.get(), Interfaces.szNicIP, this);
    dialog.exec();
    rescan = dialog.RescanRequested;
    if (!rescan) ShowSeenDevices(dialog);
  }
  if (rescan) muRescanClick();
}

void TfmMain::muAddModuleClick() {
  QTreeWidgetItem* node = tvDAC->currentItem();
  TIOObject* o = node ? static_cast<TIOObject*>(node->data(0, Qt::UserRole).value<void*>()) : nullptr;
  if (!o || !mScoutix) return;
  TfmModAdd dialog(this, o, &mScoutix->IOObjList, Interfaces.IPNodeList);
  // Nothing is added unless the dialog was accepted.
  if (dialog.exec() != QDialog::Accepted) return;
  // For an odd module class a host route from the interface address to the device address is added
  // before the insert; even classes get none.
  if (dialog.nModuleClass % 2 != 0 && Routes) Routes->AddDeviceRoute(dialog.szInterfaceIP, dialog.szDeviceIP, "");
  TIOMod* added = nullptr;
  // Only a product node inserts a module; other nodes leave added null, and the function returns.
  if (o->nIOType == IOTYPE_PRODUCT)
    added = mScoutix->InsIO(nPanelParent, o, dialog.nModelCode, dialog.nModuleClass, dialog.szDeviceIP);
  if (!added) return;
  SortAndShow(nSortMode);
  // Selects the new module's node in the rebuilt tree.
  SelectTreeNodeOf(o->nIOType == IOTYPE_PRODUCT ? added : o);
}

void TfmMain::muDelModuleClick() {
  QTreeWidgetItem* node = tvDAC->currentItem();
  TIOObject* o = node ? static_cast<TIOObject*>(node->data(0, Qt::UserRole).value<void*>()) : nullptr;
  if (!o || !mScoutix) return;
  // The wait cursor stays on until the function returns, on every path.
  HourglassGuard hourglass;
  // Route removal follows the same odd-class rule as the addition in muAddModuleClick.
  if (o->nIOType == IOTYPE_MODULE && static_cast<TIOMod*>(o)->nModuleClass % 2 != 0 && Routes)
    Routes->RemoveDeviceRoute(static_cast<TIOMod*>(o)->szConnection);
  // The change notice goes out and the tree is emptied before DelIO, so no tree item still refers
  // to the object when it is removed.
  tvDACChanging(node);
  ClearTreeQuietly();
  mScoutix->DelIO(o);
  SortAndShow(nSortMode);
}

void TfmMain::Exit1Click() { close(); }

void TfmMain::muRescanClick() { ScanSystem(); }

// The menu items and the toolbar buttons share these two handlers.
void TfmMain::muByConnectionClick() { SortAndShow(1); }
void TfmMain::muByModuleClick() { SortAndShow(4); }

void TfmMain::muNICClick() {
  // The old address is copied so a change made in the dialog can be detected.
  const std::string before = Interfaces.szNicIP;
  TfmNIC dialog(Interfaces, this);
  if (dialog.exec() != QDialog::Accepted) return;
  // The entries made on the old interface would outlive their purpose; the
  // devices are reached through the new one from the next selection on.
  if (Interfaces.szNicIP != before && Routes) Routes->RemoveAllDeviceRoutes();
  // The tree is shown again after any accepted change of the interface.
  SortAndShow(nSortMode);
}

void TfmMain::muASTClick() {
  Tfm_SearchWait dialog(this);
  dialog.exec();
}

void TfmMain::muAboutClick() {
  TfmAbout dialog(this);
  dialog.exec();
}

}  // namespace orv::ui
