#pragma once
// The main window: the inventory tree on the left, the view of the selected
// object on the right, the status bar with clock and elapsed time; it runs the
// first search half a second after it is first shown and every rescan,
// and on close releases the inventory and every device route it added.
#include <QPointer>
#include <QDateTime>
#include <QIcon>
#include <QMainWindow>
#include <functional>
#include <memory>
#include <vector>

#include "ui/main/frm_wait.h"
#include "ui/common/ui_support.h"
#include "ui/console/frm_nx9000.h"
#include "discovery/answer_handler.h"
#include "host/host_tables.h"
#include "host/interfaces.h"
#include "host/route_worker.h"
#include "host/routes.h"
#include "inventory/io_tree.h"
#include "devices/pd_scoutix.h"

class QAction;
class QPoint;
class QLabel;
class QMenu;
class QProgressBar;
class QSplitter;
class QTimer;
class QToolBar;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace orv::ui {

class TfmNx9000;

class TfmMain;

class TfmQ6000;
class TBatchListDialog;

// "%d:hh:mm:ss": whole days, then the time of day of the span.
QString ElapsedText(qint64 seconds);


class TfmMain : public QMainWindow {
  Q_OBJECT
 public:
  explicit TfmMain(HostTables host = HostTables::System(), QWidget* parent = nullptr);
  ~TfmMain() override;

  // Runs one search dialog over `found`; returns the dialog's result
  // (QDialog::Accepted when a search was started). Tests replace it.
  // Runs the search dialog; its result, and in *stopped whether a search it
  // ran was stopped (Exit before any search leaves *stopped false).
  std::function<int(std::vector<IONODE>& found, bool* stopped)> RunSearchDialog;
  // The real one: TfmSearch, modal.
  int SearchDialog(std::vector<IONODE>& found, bool* stopped);
  // The console client of the device views (main: the X11-embedded telnet
  // client; empty: consoles stay "Terminated").
  ConsoleProcessFactory MakeConsoleProcess;

  void ScanSystem();
  void SortAndShow(int32_t mode);
  void EnableMainCommands(bool on);
  void SelectTreeNodeOf(TIOObject* object);

  bool bReady = false;
  int32_t nSortMode = 1;
  // Declared before the product, which uses them until it is destroyed: the
  // host-table operations, the record of device entries, and the halt and
  // socket time-out of device I/O ("Socket Timeout", read at creation).
  HostTables Host;
  std::unique_ptr<DeviceRoutes> Routes;
  // Every change the window makes to the host's tables goes through it (it
  // can wait for another run's lock); destroyed before Routes.
  std::unique_ptr<RouteWorker> RouteJobs;
  DeviceIo Io;
  // The host's interfaces and the one searched on (szNicIP), refreshed at
  // creation and by every search.
  HostInterfaces Interfaces;
  // The program's directory and the caption bars' picture (null when
  // missing), set at creation; every view shares the one pixmap (a copy per
  // device view would cost its full size each time).
  QString szAppPath;
  QPixmap BannerImage;
  std::unique_ptr<TScoutix> mScoutix;
  QDateTime dtStart;
  bool bKeyUp = false;
  bool bFirstShow = true;

  QTreeWidget* Tree() const { return tvDAC; }
  TPanelParent* PanelParent() const { return nPanelParent; }
  TfmQ6000* DeviceList() const { return fmQ6000_; }
  QLabel* Status() const { return lbStatus; }

 public slots:
  void FormCreate();
  void FormShow();
  void Timer1Timer();
  void TimerNowTimer();
  void tvDACChanging(QTreeWidgetItem* node);
  void tvDACChange(QTreeWidgetItem* node);
  void tvDACKeyDown(int key);
  bool FormCloseQuery();
  void FormClose();

  // Commands.
  void Exit1Click();
  void muRescanClick();
  void muNICClick();
  void muASTClick();
  void muByConnectionClick();
  void muByModuleClick();
  void muAboutClick();
  void InitFunctionBtnFalse();
  void InitFunctionBtnTrue();
  void muModRemoteEPopup();
  void muAddModuleClick();
  void muDelModuleClick();
  void muRemoteERestartModuleClick();
  void muCheckPasswordClick();
  void ExportDeviceList1Click();
  // After a batch dialog: what its verifying search saw, in the tree and list.
  void ShowSeenDevices(const TBatchListDialog& dialog);
  void muRemoteEResetModuleClick();
  void btnUpgradeClick();
  void btnImportClick();
  void btnExportClick();
  void btnChangeIPClick();
  // The device list's selection changed: the batch commands follow it.
  void DeviceSelectionChanged();
  // The device menu for the product's SelectedList, at a screen position.
  void PopupDeviceMenu(const QPoint& globalPos);
  // The menu of a tree node: a device's menu for that device alone, the
  // product's menu for the product node.
  void PopupTreeMenu(QTreeWidgetItem* item, const QPoint& globalPos);
  // A second start of the program asks this one to come to the front.
  void RaiseFromOtherInstance();

 protected:
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildForm();
  void BuildCommands();
  void ClearTreeQuietly();
  void MirrorTree();
  void SetBatchEnabled(bool on);
  TIOView* MakeConsoleView(TModNx9000& module);

  QtRestartCountdown restartWait_;
  TIOTree tree_;
  std::vector<QTreeWidgetItem*> nodes_;  // tree items in index order
  TfmQ6000* fmQ6000_ = nullptr;          // owned by mScoutix
  std::size_t treeGeneration_ = 0;  // counts tree rebuilds
  bool rebuilding_ = false;  // tree items are being replaced: no selection events
  // The console that was given the keyboard, until a click or Tab into the
  // tree takes it back; while it holds it, typing never reaches the tree.
  QPointer<TfmNx9000> consoleKeys_;
  bool selectingByMouse_ = false;  // a press in the tree is being handled
  bool pressChangedDevice_ = false;
  bool pressTookKeys_ = false;  // the press took the keyboard from a console
  void GiveConsoleKeyboard(TIOObject* object);
  void TakeKeyboardBack();
  bool closed_ = false;

  QWidget* CoolBar1;
  QToolBar* ToolBar1;
  QToolBar* ToolBar2;
  QWidget* Panel1;
  QTreeWidget* tvDAC;
  QSplitter* Splitter1;
  TPanelParent* nPanelParent;
  QWidget* Panel3;
  ElidedLabel* lbStatus;
  ElidedLabel* lbRights;
  QProgressBar* ProgressBar1;
  QLabel* PanelElapse;
  QLabel* PanelNow;
  QTimer* Timer1;
  QTimer* TimerNow;
  std::vector<QIcon> ImageList1;
  std::vector<QIcon> ImageList2;

  QMenu* muMain;
  QMenu* muFile;
  QMenu* muSystem;
  QMenu* muSort;
  QMenu* muHelp;
  std::vector<QToolButton*> menuButtons_;
  QAction* Exit1;
  QAction* muRescan;
  QAction* muNIC;
  QAction* muAST;
  QAction* muByConnection;
  QAction* muByModule;
  QAction* muHelp3k;
  QAction* muAbout;
  QAction* btnAutoSearch;
  QAction* btnSortCon;
  QAction* btnSortServer;
  QToolButton* btnUpgrade;
  QToolButton* btnImport;
  QToolButton* btnExport;
  QToolButton* btnChangeIP;
  QMenu* muVexil;
  QMenu* muModRemoteE;
  QAction* muAddPodModule;
  QAction* FirmwareUpgrade1;
  QAction* Import1;
  QAction* Export1;
  QAction* ChangeIP1;
  QAction* N2;
  QAction* muRemoteERestartModule;
  QAction* CheckPassword1;
  QAction* ExportDeviceList1;
  QAction* muDelModule;
  QAction* N1;
  QAction* muRemoteEResetModule;

 public:
  QMenu* DeviceMenu() const { return muModRemoteE; }
  QMenu* ProductMenu() const { return muVexil; }
};

}  // namespace orv::ui
