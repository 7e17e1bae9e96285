/*
 * Builds and drives the console frame of one module: a banner caption bar with the model name and
 * a reconnect button, a scroll area whose viewport receives the embedded client window, and a
 * status bar. StartConsole asks the factory for a ConsoleProcess and starts it. Its ready and
 * ended notices come back through OnUiThread, which queues them onto the UI thread and drops them
 * unless nRun_ still matches the run they were made for. A client that ends by itself arms the 500
 * ms RestartTimer, whose tick starts a new run; StopConsole cancels both. Small flags track
 * keyboard ownership, held starts and the frame's place in its parent's layout.
 */
#include "ui/console/frm_nx9000.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QScrollArea>
#include <QStatusBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/common/ui_support.h"
#include "common/trace.h"
#include "inventory/name_tables.h"

namespace orv::ui {

namespace {
// The reconnect glyph: a circular arrow; the second state is the pressed look.
QIcon ReconnectIcon() {
  // Drawn once and shared by every frame; kept until the process ends (never
  // destroyed after the application object).
  static QIcon* shared = nullptr;
  // Only the first call paints the two states; later calls return a copy of the cached icon.
  if (shared) return *shared;
  shared = new QIcon;
  QIcon& icon = *shared;
  for (int state = 0; state < 2; ++state) {
    QPixmap pm(24, 24);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor c = state == 0 ? QColor(0, 110, 0) : QColor(0, 70, 160);
    p.setPen(QPen(c, 3, Qt::SolidLine, Qt::RoundCap));
    // QPainter angles are in sixteenths of a degree, so this is a 280° arc starting at 60°,
    // leaving an 80° gap near the top where the arrow head is drawn.
    p.drawArc(QRectF(4, 4, 16, 16), 60 * 16, 280 * 16);
    p.setBrush(c);
    p.setPen(Qt::NoPen);
    const QPointF tip[3] = {QPointF(13, 1), QPointF(19, 5), QPointF(13, 9)};
    p.drawPolygon(tip, 3);
    icon.addPixmap(pm, state == 0 ? QIcon::Normal : QIcon::Active);
  }
  return icon;
}
}  // namespace

TfmNx9000::TfmNx9000(TIOMod* module, const QPixmap& banner, ConsoleProcessFactory makeProcess)
    : QFrame(nullptr), banner_(banner), makeProcess_(std::move(makeProcess)), module_(module) {
  ORV_TRACE("TfmNx9000::TfmNx9000");
  setObjectName("TfmNx9000");
  // The frame stays hidden until the inventory shows it through SetVisible; nothing is started
  // here.
  setVisible(false);

  Panel4 = new QFrame(this);
  Panel4->setObjectName("Panel4");
  Panel4->setFixedHeight(56);
  Image1 = new QLabel(Panel4);
  Image1->setObjectName("Image1");
  Image1->setScaledContents(true);
  // The banner stretches to the caption bar; its own width sets no minimum.
  Image1->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  lbDesc = new QLabel("Nx9000", Image1);
  lbDesc->setObjectName("lbDesc");
  // Plain text, so a model name is never interpreted as markup.
  lbDesc->setTextFormat(Qt::PlainText);
  lbDesc->setAttribute(Qt::WA_TranslucentBackground);
  QFont big = lbDesc->font();
  big.setPointSizeF(big.pointSizeF() * 1.8);
  lbDesc->setFont(big);
  lbDesc->setStyleSheet("color: blue; background: transparent;");
  btnReconnectTelnet = new QToolButton(Image1);
  btnReconnectTelnet->setObjectName("btnReconnectTelnet");
  btnReconnectTelnet->setAutoRaise(true);
  btnReconnectTelnet->setIcon(ReconnectIcon());
  btnReconnectTelnet->setIconSize(QSize(24, 24));
  btnReconnectTelnet->setToolTip("Reconnect");
  SetAccessible(btnReconnectTelnet, "Reconnect");
  // The layout sits on the banner label itself, so the button and the name are drawn over the
  // picture.
  auto* header = new QHBoxLayout(Image1);
  header->setContentsMargins(8, 4, 8, 4);
  header->addWidget(btnReconnectTelnet);
  header->addWidget(lbDesc);
  header->addStretch();
  auto* panelBox = new QVBoxLayout(Panel4);
  panelBox->setContentsMargins(0, 0, 0, 0);
  panelBox->addWidget(Image1);

  webBox = new QScrollArea(this);
  webBox->setObjectName("webBox");
  webBox->setWidgetResizable(true);
  webBox->setWidget(new QWidget);
  SetAccessible(webBox, "Console");
  webBox->installEventFilter(this);
  webBox->viewport()->installEventFilter(this);  // the client lives in the viewport

  sbrStatus = new QStatusBar(this);
  sbrStatus->setObjectName("sbrStatus");
  sbrStatus->setSizeGripEnabled(false);
  statusText_ = new QLabel(sbrStatus);
  statusText_->setTextFormat(Qt::PlainText);
  // Stretch 1 lets the status text take the whole width of the bar.
  sbrStatus->addWidget(statusText_, 1);

  auto* top = new QVBoxLayout(this);
  top->setContentsMargins(0, 0, 0, 0);
  top->setSpacing(0);
  top->addWidget(Panel4);
  top->addWidget(webBox, 1);
  top->addWidget(sbrStatus);

  RestartTimer = new QTimer(this);
  RestartTimer->setObjectName("RestartTimer");
  // The delay between a client ending by itself and the next start.
  RestartTimer->setInterval(500);
  connect(RestartTimer, &QTimer::timeout, this, &TfmNx9000::RestartTimerTimer);
  connect(btnReconnectTelnet, &QToolButton::clicked, this, &TfmNx9000::btnReconnectTelnetClick);
}

TfmNx9000::~TfmNx9000() {
  // Stopping the timer first keeps a pending restart from firing. StopClient then advances nRun_,
  // so notices still queued for this frame are dropped.
  RestartTimer->stop();
  StopClient();
}

void TfmNx9000::AttachTo(TViewParent* parent) {
  // A parent that is not a QWidget gives null here, which leaves the frame without a parent.
  auto* w = dynamic_cast<QWidget*>(parent);
  setParent(w);
  setVisible(false);
}

void TfmNx9000::FillParent() {
  QWidget* p = parentWidget();
  if (!p) return;
  // In a container with a layout the frame joins it only while shown
  // (SetVisible): thousands of hidden frames in one layout make every
  // addition and every resize walk them all.
  if (!p->layout()) {
    setGeometry(p->rect());
    // eventFilter keeps the geometry in step with later resizes of the container.
    p->installEventFilter(this);  // follow the container's size
  }
}

void TfmNx9000::SetVisible(bool visible) {
  // The keyboard goes back to the window before hiding, so a hidden client does not keep the
  // input.
  if (!visible) ReleaseKeyboard();
  QWidget* p = parentWidget();
  if (p && p->layout()) {
    // The indexOf check keeps the frame from being added to the layout twice when it is shown
    // again.
    if (visible && p->layout()->indexOf(this) < 0) p->layout()->addWidget(this);
    if (!visible) p->layout()->removeWidget(this);
  }
  setVisible(visible);
}

void TfmNx9000::SetupView() {
  ORV_TRACE("TfmNx9000::SetupView");
  const int id = module_ ? module_->nModuleID : -1;
  // The model name is used only when the id lies inside the table and has a non-null entry.
  // Without a module the id is -1, and the caption stays empty.
  lbDesc->setText(id >= 0 && static_cast<std::size_t>(id) < kModelNameCount && NAME_MOD[id]
                      ? QString::fromLatin1(NAME_MOD[id])
                      : QString());
  if (!banner_.isNull()) Image1->setPixmap(banner_);
  else Image1->clear();
  SetStatus("Terminated");
}

void TfmNx9000::SetStatus(const char* text) { statusText_->setText(QString::fromLatin1(text)); }
QString TfmNx9000::StatusText() const { return statusText_->text(); }
QString TfmNx9000::Caption() const { return lbDesc->text(); }
// Both conditions are needed: StopConsole stops the timer and clears the flag, and
// RestartTimerTimer clears it on the tick.
bool TfmNx9000::RestartPending() const { return RestartTimer->isActive() && bRestart_; }

void TfmNx9000::GiveKeyboard() {
  wantsKeys_ = true;
  // Without an embedded window only the wish is recorded; ConsoleReady hands the keyboard over
  // once embedding succeeds.
  if (console_ && embedded_) console_->TakeKeyboard();
}

void TfmNx9000::ReleaseKeyboard() {
  // The early return keeps a frame that never took the keys from pulling focus back to its window.
  if (!wantsKeys_) return;
  wantsKeys_ = false;
  if (console_ && embedded_) console_->ReturnKeyboard(webBox->viewport());
}

void TfmNx9000::StopClient() {
  embedded_ = false;
  ++nRun_;  // an end notice still on its way belongs to a stopped run
  if (console_) {
    console_->Stop();
    console_.reset();
  }
}

std::function<void()> TfmNx9000::OnUiThread(uint64_t run, std::function<void(TfmNx9000*)> fn) {
  QPointer<TfmNx9000> self(this);
  return [self, run, fn = std::move(fn)] {
    // The client's watcher runs on its own thread: hand the news to the UI
    // thread, and drop it when this frame is gone or that run was stopped.
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;  // shutting down
    // The queued call on the application object runs the inner lambda on the UI thread. The
    // QPointer turns null if the frame is destroyed before the call runs.
    QMetaObject::invokeMethod(
        app, [self, run, fn] {
          // Example: an end notice of run 3 that arrives after StopClient or a new start moved
          // nRun_ to 4 is dropped.
          if (self && self->console_ && self->nRun_ == run) fn(self.data());
        },
        Qt::QueuedConnection);
  };
}

QWidget* TfmNx9000::ConsoleBox() const { return webBox->viewport(); }

void TfmNx9000::ReleaseConsoleStart() {
  // Extra releases never push holds_ below zero.
  if (holds_ > 0) --holds_;
  if (holds_ == 0 && startPending_) {
    startPending_ = false;
    // A start asked for while held runs only if the frame is shown at release; otherwise it is
    // dropped, since startPending_ is already cleared.
    if (isVisible()) StartConsole();
  }
}

void TfmNx9000::StartConsole() {
  ORV_TRACE("TfmNx9000::StartConsole");
  if (holds_ > 0) {
    startPending_ = true;
    return;
  }
  // A previous run is fully stopped first, including its timer, flags and status, so two clients
  // never share the box.
  if (console_) StopConsole();
  if (!makeProcess_) return;  // no console client: stays "Terminated"
  console_ = makeProcess_();
  if (!console_) return;
  const std::string unavailable = console_->Unavailable();
  // The reason no client can run goes to the status bar instead of a message box, and no run
  // number is taken.
  if (!unavailable.empty()) {
    console_.reset();
    statusText_->setText(QString::fromStdString(unavailable));
    return;
  }
  // The run number is taken before Start, so any notice the client sends from its first moment
  // carries it.
  const uint64_t run = ++nRun_;
  const std::string address = module_ ? module_->szConnection : std::string();
  auto ready = OnUiThread(run, [](TfmNx9000* f) { f->ConsoleReady(true); });
  auto failed = OnUiThread(run, [](TfmNx9000* f) { f->ConsoleReady(false); });
  auto ended = OnUiThread(run, [](TfmNx9000* f) { f->ConsoleEnded(); });
  // The client reports one boolean, which is split into the two callbacks already wrapped for this
  // run.
  const ConsoleStart started = console_->Start(
      webBox->viewport(), address,
      [ready, failed](bool ok) {
        if (ok) ready();
        else failed();
      },
      ended);
  // kRunning and kFailed are settled here at once; kPending waits for the queued ready or failed
  // notice.
  if (started == ConsoleStart::kRunning) ConsoleReady(true);
  else if (started == ConsoleStart::kFailed) ConsoleReady(false);
}

void TfmNx9000::ConsoleReady(bool embedded) {
  if (embedded) {
    // The window is placed first, so it fits the box before it gets the keys.
    console_->Place(webBox->viewport());
    embedded_ = true;
    SetStatus("Telnet");
    if (wantsKeys_ && isVisible()) console_->TakeKeyboard();
  } else {
    // Any failure to embed ends in this box; the status keeps whatever it said before.
    ShowMessage(this, "Make sure the telnet client is enabled", QString(), MsgIcon::None, MB_OK);
  }
}

void TfmNx9000::StopConsole() {
  ORV_TRACE("TfmNx9000::StopConsole");
  // The timer and bRestart_ are cleared so a restart already armed cannot bring the console back.
  RestartTimer->stop();
  bRestart_ = false;
  startPending_ = false;
  StopClient();
  SetStatus("Terminated");
}

void TfmNx9000::ConsoleEnded() {
  SetStatus("Terminated");
  // Reached through OnUiThread's run check, so only an end of the current run arms the restart.
  bRestart_ = true;
  RestartTimer->start();
}

void TfmNx9000::RestartTimerTimer() {
  // Stopping at the first tick makes the timer fire only once per arming.
  RestartTimer->stop();
  if (bRestart_) {
    bRestart_ = false;
    StartConsole();
  }
}

void TfmNx9000::btnReconnectTelnetClick() { StartConsole(); }

void TfmNx9000::webBoxResize() {
  if (console_) console_->Place(webBox->viewport());
}

bool TfmNx9000::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Resize) {
    // A resize of the scroll area or of its viewport refits the client. A resize of a parent
    // without a layout refits the frame, through the filter FillParent installed.
    if (watched == webBox || watched == webBox->viewport()) webBoxResize();
    else if (watched == parentWidget() && !parentWidget()->layout()) setGeometry(parentWidget()->rect());
  }
  // Events are passed on, never consumed here.
  return QFrame::eventFilter(watched, event);
}

}  // namespace orv::ui
