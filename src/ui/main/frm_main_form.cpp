// The main window's controls and their layout.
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

// Long by choice: the window's controls as one flat list, in the order the
// window shows them.
void TfmMain::BuildForm() {
  // The central widget stacks three bands with no margins or spacing: the toolbar strip, the
  // splitter holding the tree and the view, and the status bar. Only the splitter is added with
  // stretch, so when the window grows only the splitter gets taller.
  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  CoolBar1 = new QWidget(central);
  CoolBar1->setObjectName("CoolBar1");
  auto* cool = new QHBoxLayout(CoolBar1);
  cool->setContentsMargins(2, 2, 2, 2);
  ToolBar1 = new QToolBar(CoolBar1);
  ToolBar1->setObjectName("ToolBar1");
  ToolBar1->setToolButtonStyle(Qt::ToolButtonTextOnly);
  ToolBar2 = new QToolBar(CoolBar1);
  ToolBar2->setObjectName("ToolBar2");
  cool->addWidget(ToolBar1);
  cool->addWidget(ToolBar2);
  cool->addStretch();
  layout->addWidget(CoolBar1);

  Splitter1 = new QSplitter(Qt::Horizontal, central);
  Splitter1->setObjectName("Splitter1");
  Panel1 = new QWidget(Splitter1);
  Panel1->setObjectName("Panel1");
  auto* p1 = new QVBoxLayout(Panel1);
  p1->setContentsMargins(0, 0, 0, 0);
  tvDAC = new QTreeWidget(Panel1);
  tvDAC->setObjectName("tvDAC");
  tvDAC->setAccessibleName("Inventory tree");
  tvDAC->setHeaderHidden(true);
  tvDAC->setEditTriggers(QAbstractItemView::NoEditTriggers);
  tvDAC->setSelectionMode(QAbstractItemView::SingleSelection);
  tvDAC->setCursor(Qt::PointingHandCursor);
  tvDAC->setIconSize(QSize(16, 16));
  // The selection stays visible when the tree loses focus.
  QPalette pal = tvDAC->palette();
  // Copies the active highlight colours into the inactive group, so the selected node looks the
  // same after focus moves to a device view or console.
  pal.setColor(QPalette::Inactive, QPalette::Highlight, pal.color(QPalette::Active, QPalette::Highlight));
  pal.setColor(QPalette::Inactive, QPalette::HighlightedText,
               pal.color(QPalette::Active, QPalette::HighlightedText));
  tvDAC->setPalette(pal);
  // Both the tree and its viewport are filtered, because key presses arrive at the tree and mouse
  // presses at the viewport, and eventFilter needs to see both.
  tvDAC->installEventFilter(this);
  tvDAC->viewport()->installEventFilter(this);
  tvDAC->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(tvDAC, &QTreeWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
    // itemAt returns null over empty space, so PopupTreeMenu can be called with no item. The point
    // is mapped from viewport coordinates because that is where customContextMenuRequested reports
    // it.
    PopupTreeMenu(tvDAC->itemAt(pos), tvDAC->viewport()->mapToGlobal(pos));
  });
  connect(tvDAC, &QTreeWidget::currentItemChanged, this,
          [this](QTreeWidgetItem* current, QTreeWidgetItem* previous) {
            // While rebuilding_ is set, the tree's items are being replaced and Qt moves the
            // current item as they go. Those moves are ignored, so neither handler runs for items
            // that are being replaced.
            if (rebuilding_) return;
            // The node being left goes to tvDACChanging before the new one goes to tvDACChange.
            tvDACChanging(previous);
            tvDACChange(current);
          });
  Panel1->setMinimumWidth(240);
  p1->addWidget(tvDAC);
  nPanelParent = new TPanelParent(Splitter1);
  nPanelParent->setObjectName("nPanelParent");
  auto* pp = new QVBoxLayout(nPanelParent);
  pp->setContentsMargins(0, 0, 0, 0);
  pp->setSpacing(0);
  Splitter1->addWidget(Panel1);
  Splitter1->addWidget(nPanelParent);
  // Only the view side (index 1) takes extra width when the window widens. The tree keeps its
  // width, which is at least Panel1's 240 px minimum.
  Splitter1->setStretchFactor(1, 1);
  Splitter1->setSizes({260, 900});
  layout->addWidget(Splitter1, 1);

  Panel3 = new QWidget(central);
  Panel3->setObjectName("Panel3");
  auto* p3 = new QHBoxLayout(Panel3);
  p3->setContentsMargins(4, 2, 4, 2);
  lbStatus = new ElidedLabel("Ready", Panel3);
  lbStatus->setObjectName("lbStatus");
  QFont bold = lbStatus->font();
  bold.setBold(true);
  lbStatus->setFont(bold);
  lbRights = new ElidedLabel(QString(), Panel3);
  lbRights->setObjectName("lbRights");
  lbRights->setStyleSheet("color: #a00000;");
  // The rights hint and the progress bar start hidden and take no room in the status bar until
  // shown.
  lbRights->hide();
  ProgressBar1 = new QProgressBar(Panel3);
  ProgressBar1->setObjectName("ProgressBar1");
  ProgressBar1->setMaximumWidth(200);
  ProgressBar1->hide();
  PanelElapse = new QLabel(Panel3);
  PanelElapse->setObjectName("PanelElapse");
  PanelElapse->setFont(bold);
  PanelElapse->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  PanelElapse->setMinimumWidth(90);
  PanelNow = new QLabel(Panel3);
  PanelNow->setObjectName("PanelNow");
  PanelNow->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  PanelNow->setMinimumWidth(90);
  // Both texts may be long (a reason a device cannot be reached, the rights
  // hint): they share the room and are cut rather than widening the window.
  p3->addWidget(lbStatus, 1);
  p3->addWidget(lbRights, 1);
  p3->addWidget(ProgressBar1);
  p3->addWidget(PanelElapse);
  p3->addWidget(PanelNow);
  layout->addWidget(Panel3);
  setCentralWidget(central);

  Timer1 = new QTimer(this);
  Timer1->setObjectName("Timer1");
  // The intervals are set here, but this function starts neither timer.
  Timer1->setInterval(500);
  connect(Timer1, &QTimer::timeout, this, &TfmMain::Timer1Timer);
  TimerNow = new QTimer(this);
  TimerNow->setObjectName("TimerNow");
  // Just under one second, so at least one tick falls within every second of the clock.
  TimerNow->setInterval(950);
  connect(TimerNow, &QTimer::timeout, this, &TfmMain::TimerNowTimer);

  resize(1100, 700);
  // primaryScreen can be null, and then the window keeps 1100×700 at its default position.
  if (QScreen* s = QGuiApplication::primaryScreen()) {
    // boundedTo caps each side separately. For example, an available area of 1024×728 turns
    // 1100×700 into 1024×700.
    resize(size().boundedTo(s->availableGeometry().size()));  // a 1024 px screen too
    // The offset is the available area's centre minus the window's own centre, which places the
    // window's centre on the screen's.
    move(s->availableGeometry().center() - rect().center());
  }
}

}  // namespace orv::ui
