/*
 * Shows a six-second countdown dialog while the I/O server restarts, and runs that countdown
 * either modally or from a device thread. TfmWait sets up its label and a one-second timer when it
 * is built, starts the timer when it is shown, and on each tick lowers the count until it reaches
 * zero and accepts itself. Close requests and Escape are refused until then.
 * QtRestartCountdown::Run picks the path by thread: on the application thread it runs the dialog
 * with exec; otherwise it queues a signal whose handler opens a self-deleting dialog, and the
 * calling thread runs a TimedCountdown on a clock tied to closing_. running_, guarded by mutex_,
 * lets the destructor wait until every threaded Run has returned.
 */
#include "ui/main/frm_wait.h"
#include "ui/common/ui_support.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include "common/trace.h"

namespace orv::ui {

namespace {
// A plain clock face: the dialog's picture.
QPixmap ClockPicture() {
  QPixmap pm(48, 48);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(0, 0, 160), 3));
  p.setBrush(Qt::white);
  p.drawEllipse(QRectF(3, 3, 42, 42));
  p.drawLine(QPointF(24, 24), QPointF(24, 10));
  p.drawLine(QPointF(24, 24), QPointF(34, 28));
  return pm;
}
}  // namespace

TfmWait::TfmWait(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Restarting I/O Server");
  // No title-bar buttons: the countdown ends the dialog.
  SetTitleButtons(this, TitleButtons::None);
  setCursor(Qt::WaitCursor);

  auto* text = new QLabel("Wait for IO server to restart.", this);
  QFont bold = text->font();
  bold.setBold(true);
  text->setFont(bold);
  lbTime = new QLabel(this);
  lbTime->setObjectName("lbTime");
  lbTime->setTextFormat(Qt::PlainText);
  QFont big = bold;
  big.setPointSizeF(bold.pointSizeF() * 1.6);
  lbTime->setFont(big);
  lbTime->setStyleSheet("color: blue;");
  auto* picture = new QLabel(this);
  picture->setPixmap(ClockPicture());

  auto* row = new QHBoxLayout;
  row->addWidget(picture);
  auto* col = new QVBoxLayout;
  col->addWidget(text);
  col->addWidget(lbTime, 0, Qt::AlignHCenter);
  row->addLayout(col);
  auto* top = new QVBoxLayout(this);
  top->addLayout(row);
  top->setSizeConstraint(QLayout::SetFixedSize);

  Timer1 = new QTimer(this);
  Timer1->setInterval(1000);
  connect(Timer1, &QTimer::timeout, this, &TfmWait::Timer1Timer);
  // FormCreate shows this value at once, so the first text countShown reports is "6".
  nCount_ = 6;
  FormCreate();
}

void TfmWait::FormCreate() {
  lbTime->setText(QString::number(nCount_));
  emit countShown(lbTime->text());
}

void TfmWait::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  FormActivate();
}

void TfmWait::FormActivate() {
  // Showing the dialog again after the count has run out does not start the timer a second time.
  if (nCount_ > 0 && !Timer1->isActive()) Timer1->start();
}

void TfmWait::Timer1Timer() {
  // Six ticks show 5, 4, 3, 2, 1, 0; at 0 the timer stops and accept closes the dialog, about six
  // seconds after the first show.
  --nCount_;
  lbTime->setText(QString::number(nCount_));
  emit countShown(lbTime->text());
  if (nCount_ <= 0) {
    Timer1->stop();
    accept();
  }
}

void TfmWait::closeEvent(QCloseEvent* event) {
  // Only the countdown closes this dialog.
  if (nCount_ > 0) event->ignore();
  else QDialog::closeEvent(event);
}

void TfmWait::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) return;  // no early way out
  QDialog::keyPressEvent(event);
}

namespace {
QWidget* CountdownParent() {
  // The active modal dialog is preferred, so the countdown stacks above it rather than behind it;
  // with no window active the parent can be null.
  QWidget* over = QApplication::activeModalWidget();
  return over ? over : QApplication::activeWindow();
}
}  // namespace

QtRestartCountdown::QtRestartCountdown() {
  // The connection is queued, so the lambda runs in the event loop of the thread this object lives
  // in, not on the device thread that emits.
  connect(
      this, &QtRestartCountdown::countdownStarted, this,
      [] {
        auto* dlg = new TfmWait(CountdownParent());
        // Nothing else keeps this pointer, so the dialog frees itself when accept closes it; open
        // returns at once, unlike exec.
        dlg->setAttribute(Qt::WA_DeleteOnClose);
        dlg->open();
      },
      Qt::QueuedConnection);
}

QtRestartCountdown::~QtRestartCountdown() {
  // closing_ is set before the wait so that a clock built on it can see the shutdown while a
  // threaded Run is still counting.
  closing_ = true;
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

void QtRestartCountdown::Run() {
  ORV_TRACE("QtRestartCountdown::Run");
  // With no application object, or when already on the application thread, a modal exec blocks
  // this caller until the countdown ends.
  if (!qApp || QThread::currentThread() == qApp->thread()) {
    TfmWait dlg(CountdownParent());
    dlg.exec();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The count rises before the signal is emitted, so a destructor that starts now waits for this
    // call.
    ++running_;
  }
  emit countdownStarted();
  StoppableWaitClock clock(closing_);
  TimedCountdown(nullptr, &clock).Run();
  std::lock_guard<std::mutex> lock(mutex_);
  --running_;
  // Wakes the destructor, whose wait ends once running_ is back to zero.
  idle_.notify_all();
}

}  // namespace orv::ui
