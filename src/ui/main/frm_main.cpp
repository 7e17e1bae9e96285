#include "ui/main/frm_main.h"

#include <QElapsedTimer>

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QProgressBar>
#include <QScreen>
#include <QSplitter>
#include <QThread>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <optional>

#include "ui/main/frm_q6000.h"
#include "ui/main/frm_wait.h"
#include "ui/common/ui_support.h"
#include "comm/transaction.h"
#include "common/trace.h"
#include "ui/console/frm_nx9000.h"
#include "discovery/search_engine.h"
#include "ui/search/frm_search.h"
#include "host/interfaces.h"
#include "host/routes.h"
#include "host/settings.h"

namespace orv::ui {

namespace {
// How long a selection's entries may wait for another run's hold on them.
constexpr int kRouteWaitMs = 10000;
}  // namespace

QString ElapsedText(qint64 seconds) {
  if (seconds < 0) seconds = 0;
  const qint64 days = seconds / 86400;
  const qint64 rest = seconds % 86400;
  return QString::asprintf("%lld:%02lld:%02lld:%02lld", static_cast<long long>(days),
                           static_cast<long long>(rest / 3600),
                           static_cast<long long>(rest / 60 % 60),
                           static_cast<long long>(rest % 60));
}

namespace {

TIOObject* ObjectOf(const QTreeWidgetItem* item) {
  return item ? static_cast<TIOObject*>(item->data(0, Qt::UserRole).value<void*>()) : nullptr;
}

// A node of the tree. Its text is the one value it stores; the object, the
// icon and a device's tip are answered from fields, the tip made only when
// asked for, so that ten thousand devices cost one stored value each.
class TreeNode : public QTreeWidgetItem {
 public:
  template <typename Parent>
  TreeNode(Parent* parent, void* object, const QIcon* icon) : QTreeWidgetItem(parent), object_(object), icon_(icon) {}
  QVariant data(int column, int role) const override {
    if (column == 0 && role == Qt::UserRole) return QVariant::fromValue<void*>(object_);
    if (column == 0 && role == Qt::DecorationRole && icon_) return *icon_;
    if (column == 0 && role == Qt::ToolTipRole) {
      // Two devices at one address show the same model text: the tip tells them apart.
      if (const auto* o = static_cast<const TIOObject*>(object_); o && o->nIOType == IOTYPE_MODULE) {
        const auto* m = static_cast<const TIOMod*>(o);
        return PlainToolTip(DeviceText(m->szServerName) + "\n" + DeviceText(m->szConnection) + "\n" +
                            DeviceText(m->szMacAddress));
      }
    }
    return QTreeWidgetItem::data(column, role);
  }

 private:
  void* object_;
  const QIcon* icon_;  // one of the window's images, which outlive the tree
};

// The product's progress bar interface over the window's bar.
class BarAdapter : public TProgressBar {
 public:
  explicit BarAdapter(QProgressBar* bar) : bar_(bar) {}
  int32_t Position() const override { return bar_->value(); }
  void SetPosition(int32_t p) override {
    bar_->setValue(p);
    // Each new console frame posts layout and geometry events; left to pile
    // up until the fill ends, every further post scans them all (quadratic
    // in the number of devices). Delivered every few devices, they stay few.
    if (p % 32 == 0) QCoreApplication::sendPostedEvents();
  }
  int32_t Max() const override { return bar_->maximum(); }
  void SetMax(int32_t m) override { bar_->setMaximum(m); }

 private:
  QProgressBar* bar_;
};
}  // namespace

TfmMain::TfmMain(HostTables host, QWidget* parent) : QMainWindow(parent), Host(std::move(host)) {
  setObjectName("fmMain");
  setWindowTitle("VORN Orvistar");
  RunSearchDialog = [this](std::vector<IONODE>& found, bool* stopped) { return SearchDialog(found, stopped); };
  BuildForm();
  BuildCommands();
  FormCreate();
}

int TfmMain::SearchDialog(std::vector<IONODE>& found, bool* stopped) {
  TfmSearch dialog(this, found, Interfaces);
  const int result = dialog.exec();
  // Exit or Esc before any search is a cancel: the inventory stays.
  *stopped = dialog.Stopped() && dialog.SearchRan();
  return result;
}

TfmMain::~TfmMain() {
  // The tree's items point at the inventory's objects.
  ClearTreeQuietly();
  if (mScoutix) {
    mScoutix->Quit();
    mScoutix.reset();
  }
  if (RouteJobs) RouteJobs->Finish();  // the host's tables are clean before the process ends
}

void TfmMain::FormCreate() {
  ORV_TRACE("TfmMain::FormCreate");
  bReady = false;
  nSortMode = 1;
  const HostTables& host = Host;
  Routes = host.NewRoutes ? host.NewRoutes() : nullptr;
  if (Routes) RouteJobs = std::make_unique<RouteWorker>(*Routes);
  try {
    Io.socketTimeoutMs = ReadRegInteger(szRegKeySystem, "Socket Timeout", 5000);
    // A missing or unreadable banner leaves the picture empty; the window
    // goes on so that the host interfaces are still enumerated.
    szAppPath = AppPath();
    BannerImage = QPixmap::fromImage(LoadBanner(szAppPath + "image/bar.jpg"));
    if (host.RemoveStaleRoutes) {
      if (RouteJobs) RouteJobs->Post([stale = host.RemoveStaleRoutes](DeviceRoutes&) { stale(); });
      else host.RemoveStaleRoutes();
    }
    if (host.RefreshInterfaces) host.RefreshInterfaces(Interfaces);
  } catch (const std::exception& e) {
    ShowException(this, e);
  }
  if (host.CanChangeRoutes && !host.CanChangeRoutes()) {
    lbRights->setText(DeviceText(RouteRightsHint()));
    lbRights->show();
  }
}

void TfmMain::showEvent(QShowEvent* e) {
  QMainWindow::showEvent(e);
  // Not on activation: a window manager that prevents focus stealing, or
  // none at all, may never activate the window.
  FormShow();
}

void TfmMain::changeEvent(QEvent* e) {
  QMainWindow::changeEvent(e);
  // Back in front (Alt+Tab, a dialog closed): the chosen console gets the
  // keyboard again, once the activation is through.
  if (e->type() == QEvent::ActivationChange && isActiveWindow() && consoleKeys_) {
    QTimer::singleShot(0, this, [this] {
      if (consoleKeys_ && consoleKeys_->WantsKeyboard() && isActiveWindow()) consoleKeys_->GiveKeyboard();
    });
  }
}

void TfmMain::FormShow() {
  if (!bFirstShow) return;
  bFirstShow = false;
  Timer1->start();
}

TIOView* TfmMain::MakeConsoleView(TModNx9000& module) {
  return new TfmNx9000(&module, BannerImage, MakeConsoleProcess);
}

void TfmMain::Timer1Timer() {
  ORV_TRACE("TfmMain::Timer1Timer");
  Timer1->stop();
  if (mScoutix) return;  // runs once
  mScoutix = std::make_unique<TScoutix>();
  mScoutix->pRoutes = Routes.get();
  mScoutix->pDeviceIo = &Io;
  // Restarting devices show their countdown over the window.
  mScoutix->pRestartCountdown = &restartWait_;
  // A module's AnnounceCommands enables the restart and reset entries.
  mScoutix->OnCommandsAvailable = [this] {
    muRemoteERestartModule->setEnabled(true);
    muRemoteEResetModule->setEnabled(true);
  };
  mScoutix->MakeConsoleView = [this](TModNx9000& m) { return MakeConsoleView(m); };
  mScoutix->OnStatusText = [this](const std::string& s) { lbStatus->setText(DeviceText(s)); };
  // The fill reports every device; a repaint each time walks every console
  // frame made so far, so the status is painted at most every 15 ms.
  mScoutix->OnRepaint = [this, last = QElapsedTimer()]() mutable {
    if (last.isValid() && last.elapsed() < 15) return;
    last.start();
    Panel3->repaint();
  };
  fmQ6000_ = new TfmQ6000(nPanelParent, mScoutix.get(), BannerImage);
  connect(fmQ6000_, &TfmQ6000::DeviceMenuRequested, this, &TfmMain::PopupDeviceMenu);
  connect(fmQ6000_, &TfmQ6000::SelectionChanged, this, &TfmMain::DeviceSelectionChanged);
  connect(fmQ6000_, &TfmQ6000::ClickedBelowRows, this, &TfmMain::InitFunctionBtnFalse);
  connect(fmQ6000_, &TfmQ6000::RescanRequested, this, &TfmMain::muRescanClick);
  mScoutix->Init(fmQ6000_, nPanelParent, nullptr);
  // Whatever the search does, the clock starts and the window becomes idle.
  struct Finally {
    TfmMain* w;
    ~Finally() {
      w->dtStart = QDateTime::currentDateTime();
      w->TimerNow->start();
      w->bReady = true;
    }
  } finally{this};
  ScanSystem();
}

void TfmMain::ClearTreeQuietly() {
  rebuilding_ = true;
  ++treeGeneration_;  // moves still queued refer to the old items
  tvDAC->clear();
  nodes_.clear();
  tree_.Clear();
  rebuilding_ = false;
}

void TfmMain::ScanSystem() {
  ORV_TRACE("TfmMain::ScanSystem");
  if (!mScoutix) return;
  EnableMainCommands(false);
  bReady = false;
  std::optional<HourglassGuard> hourglass;
  struct Finally {
    TfmMain* w;
    std::optional<HourglassGuard>& h;
    ~Finally() {
      h.reset();
      w->showMaximized();
      w->EnableMainCommands(true);
      w->muModRemoteEPopup();  // the batch commands follow the kept selection
      w->bReady = true;
    }
  } finally{this, hourglass};

  std::vector<IONODE> found;
  bool stopped = false;
  const int result = RunSearchDialog ? RunSearchDialog(found, &stopped) : QDialog::Rejected;
  // The hourglass covers the import; during the dialog the user works in it.
  hourglass.emplace();
  if (result == QDialog::Accepted || stopped) {
    // The tree refers to the modules about to be destroyed.
    ClearTreeQuietly();
    Io.halted = true;
    // The old entries go on the tables' thread, before any the new
    // inventory asks for.
    if (RouteJobs) mScoutix->pRoutes = nullptr;
    try {
      mScoutix->ClearIOObjList();
    } catch (...) {
      Io.halted = false;
      mScoutix->pRoutes = Routes.get();
      throw;
    }
    Io.halted = false;
    mScoutix->pRoutes = Routes.get();
    if (RouteJobs) {
      RouteJobs->Post([addresses = FoundAddresses(found)](DeviceRoutes& r) {
        r.RemoveAllDeviceRoutes();
        r.SetFoundDevices(addresses);
      });
    }
  }
  mScoutix->szHostIP = Interfaces.szNicIP;
  lbStatus->setText("Adding I/O servers...");
  ProgressBar1->setRange(0, static_cast<int>(found.size()));
  ProgressBar1->setValue(1);
  ProgressBar1->show();
  BarAdapter bar(ProgressBar1);
  mScoutix->AddScanIO(nPanelParent, &bar, found);
  SortAndShow(nSortMode);
  lbStatus->setText("Ready");
  ProgressBar1->hide();
}

void TfmMain::SortAndShow(int32_t mode) {
  ORV_TRACE("TfmMain::SortAndShow");
  nSortMode = mode;
  muByConnection->setChecked((mode & 0x01) != 0);
  muByModule->setChecked((mode & 0x04) != 0);
  btnSortCon->setChecked((mode & 0x01) != 0);
  btnSortServer->setChecked((mode & 0x04) != 0);

  // Leave the selected view before its node goes away.
  if (QTreeWidgetItem* cur = tvDAC->currentItem()) tvDACChanging(cur);
  ClearTreeQuietly();
  TIOTreeNode* root = tree_.AddChild(nullptr, "Host:" + Interfaces.szNicIP);
  if (mScoutix) mScoutix->ShowIOTree(mode, &tree_, root);
  tree_.SortAll([](const std::string& a, const std::string& b) {
    return QString::localeAwareCompare(DeviceText(a), DeviceText(b)) < 0;
  });
  MirrorTree();
  if (!nodes_.empty()) tvDAC->setCurrentItem(nodes_[0]);
  tvDAC->expandAll();
}

void TfmMain::MirrorTree() {
  rebuilding_ = true;
  std::function<void(const TIOTreeNode&, QTreeWidgetItem*)> add =
      [&](const TIOTreeNode& n, QTreeWidgetItem* parent) {
        const QIcon* icon = n.nImageIndex >= 0 && n.nImageIndex < static_cast<int>(ImageList1.size())
                                ? &ImageList1[static_cast<std::size_t>(n.nImageIndex)]
                                : nullptr;
        auto* item = parent ? new TreeNode(parent, n.pData, icon) : new TreeNode(tvDAC, n.pData, icon);
        item->setText(0, DeviceText(n.szText));
        nodes_.push_back(item);
        for (const auto& c : n.children) add(*c, item);
      };
  for (const auto& r : tree_.Roots()) add(*r, nullptr);
  rebuilding_ = false;
}

void TfmMain::SelectTreeNodeOf(TIOObject* object) {
  for (QTreeWidgetItem* item : nodes_) {
    if (ObjectOf(item) == object) {
      tvDAC->setCurrentItem(item);
      item->setExpanded(true);
      return;
    }
  }
}

void TfmMain::tvDACChanging(QTreeWidgetItem* node) {
  if (TIOObject* o = ObjectOf(node)) o->Hide();
}

void TfmMain::tvDACChange(QTreeWidgetItem* node) {
  ORV_TRACE("TfmMain::tvDACChange");
  if (!node) return;
  if (mScoutix) mScoutix->HideAll();
  if (TIOObject* o = ObjectOf(node)) {
    if (o->nIOType == IOTYPE_MODULE) {
      auto* m = static_cast<TIOMod*>(o);
      // The entries are made on the tables' thread (another run may hold
      // them for a while); the console starts once they are in place, so
      // that it reaches this device and not another one at its address.
      if (RouteJobs) {
        QPointer<TfmNx9000> frame = dynamic_cast<TfmNx9000*>(o->pView);
        if (frame) frame->HoldConsoleStart();
        RouteJobs->Add(Interfaces.szNicIP, m->szConnection, m->szMacAddress, kRouteWaitMs,
                       [this, frame](bool ok, const std::string& error) {
                         QMetaObject::invokeMethod(
                             this,
                             [this, frame, ok, error] {
                               if (!ok) lbStatus->setText(DeviceText("The device cannot be reached: " + error));
                               if (frame) frame->ReleaseConsoleStart();
                             },
                             Qt::QueuedConnection);
                       });
      }
    }
    o->Show();
    if (selectingByMouse_) {
      pressChangedDevice_ = true;
      GiveConsoleKeyboard(o);
    }
    return;
  }
  // Headings carry no object: move on in the direction the user went, to
  // the nearest node that has a view (back the other way at either end).
  auto it = std::find(nodes_.begin(), nodes_.end(), node);
  if (it == nodes_.end()) return;
  const std::ptrdiff_t i = it - nodes_.begin();
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(nodes_.size());
  QTreeWidgetItem* target = nullptr;
  for (const std::ptrdiff_t step : {bKeyUp ? -1 : 1, bKeyUp ? 1 : -1}) {
    for (std::ptrdiff_t j = i + step; j >= 0 && j < n && !target; j += step)
      if (ObjectOf(nodes_[static_cast<std::size_t>(j)])) target = nodes_[static_cast<std::size_t>(j)];
    if (target) break;
  }
  if (!target) return;
  tvDAC->setCurrentItem(target);
  // A click or key on the heading is still being handled by the view, which
  // may put its selection back on the heading afterwards: check once it is done.
  const std::size_t generation = treeGeneration_;
  QTimer::singleShot(0, this, [this, target, generation] {
    if (generation != treeGeneration_) return;
    const QList<QTreeWidgetItem*> sel = tvDAC->selectedItems();
    if (tvDAC->currentItem() == target && sel.size() == 1 && sel[0] == target) return;
    if (!ObjectOf(tvDAC->currentItem()) || tvDAC->currentItem() == target) {
      tvDAC->setCurrentItem(target);
      tvDAC->clearSelection();
      target->setSelected(true);
    }
  });
}

void TfmMain::tvDACKeyDown(int key) { bKeyUp = (key == Qt::Key_Up); }

void TfmMain::GiveConsoleKeyboard(TIOObject* object) {
  TakeKeyboardBack();
  if (auto* frame = dynamic_cast<TfmNx9000*>(object ? object->pView : nullptr)) {
    consoleKeys_ = frame;
    frame->GiveKeyboard();
  }
}

void TfmMain::TakeKeyboardBack() {
  if (consoleKeys_) consoleKeys_->ReleaseKeyboard();
  consoleKeys_.clear();
}

bool TfmMain::eventFilter(QObject* watched, QEvent* e) {
  if (watched == tvDAC->viewport()) {
    // A click into the tree takes the keyboard back from a console; one
    // that selects a device, or one on the current device while no console
    // had the keyboard, hands it to that device's console.
    if (e->type() == QEvent::MouseButtonPress) {
      pressTookKeys_ = consoleKeys_ != nullptr;
      pressChangedDevice_ = false;
      TakeKeyboardBack();
      selectingByMouse_ = true;
    } else if (e->type() == QEvent::MouseButtonRelease && selectingByMouse_) {
      selectingByMouse_ = false;
      QTreeWidgetItem* item = tvDAC->itemAt(static_cast<QMouseEvent*>(e)->position().toPoint());
      if (!pressChangedDevice_ && !pressTookKeys_ && item && item == tvDAC->currentItem())
        GiveConsoleKeyboard(ObjectOf(item));
    }
    return QMainWindow::eventFilter(watched, e);
  }
  if (watched == tvDAC && e->type() == QEvent::FocusIn) {
    const auto reason = static_cast<QFocusEvent*>(e)->reason();
    if (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason)
      TakeKeyboardBack();
  }
  if (watched == tvDAC && e->type() == QEvent::KeyPress) {
    auto* k = static_cast<QKeyEvent*>(e);
    if (consoleKeys_ && consoleKeys_->WantsKeyboard()) {
      // The window came back to the front with the console still chosen:
      // what is typed is meant for the terminal, never the tree's type-ahead.
      if (!k->text().isEmpty() && k->text().at(0).isPrint()) {
        consoleKeys_->GiveKeyboard();
        return true;
      }
    }
    if ((k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) && k->modifiers() == Qt::NoModifier) {
      GiveConsoleKeyboard(ObjectOf(tvDAC->currentItem()));
      return true;
    }
    // The menu of the current node from the keyboard.
    if (k->key() == Qt::Key_Menu || (k->key() == Qt::Key_F10 && (k->modifiers() & Qt::ShiftModifier))) {
      QTreeWidgetItem* item = tvDAC->currentItem();
      if (item)
        PopupTreeMenu(item, tvDAC->viewport()->mapToGlobal(tvDAC->visualItemRect(item).bottomLeft()));
      return true;
    }
    tvDACKeyDown(k->key());
  }
  return QMainWindow::eventFilter(watched, e);
}

void TfmMain::TimerNowTimer() {
  const QDateTime now = QDateTime::currentDateTime();
  PanelElapse->setText(ElapsedText(dtStart.isValid() ? dtStart.secsTo(now) : 0));
  QString fmt = QLocale::system().timeFormat(QLocale::LongFormat);
  fmt.remove(QLatin1Char('t'));
  PanelNow->setText(QLocale::system().toString(now.time(), fmt.trimmed()));
}

bool TfmMain::FormCloseQuery() {
  if (!bReady) return false;
  if (ShowMessage(this, "Click Yes to exit Orvistar.", "Confirm", MsgIcon::Question, MB_YESNO) !=
      MB_YES)
    return false;
  Io.halted = true;  // for good
  return true;
}

void TfmMain::FormClose() {
  ORV_TRACE("TfmMain::FormClose");
  if (closed_) return;
  closed_ = true;
  // Gone from the screen at once; what remains is the program's own.
  hide();
  TimerNow->stop();
  ClearTreeQuietly();
  if (mScoutix) {
    if (RouteJobs) mScoutix->pRoutes = nullptr;  // removed below, off this thread
    mScoutix->Quit();  // destroys the views, their consoles and sockets
    mScoutix.reset();
    fmQ6000_ = nullptr;
  }
  BannerImage = QPixmap();
  if (RouteJobs) {
    // A wait for another run's lock ends; removing what this run made does
    // not. The destructor waits for it, so the process never leaves it behind.
    RouteJobs->StopWaiting();
    RouteJobs->Post([](DeviceRoutes& r) { r.RemoveAllDeviceRoutes(); });
  }
  if (Host.ReleaseInterfaces) Host.ReleaseInterfaces(Interfaces);
}

void TfmMain::closeEvent(QCloseEvent* e) {
  if (closed_) {
    e->accept();
    return;
  }
  if (!FormCloseQuery()) {
    e->ignore();
    return;
  }
  FormClose();
  e->accept();
}

void TfmMain::RaiseFromOtherInstance() {
  if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
  raise();
  activateWindow();
  if (QWidget* modal = QApplication::activeModalWidget(); modal && modal != this) {
    modal->raise();
    modal->activateWindow();
  }
}

}  // namespace orv::ui
