/*
 * Runs the device search dialog. It reads the saved address range and device-type choices, checks
 * the address fields as the focus leaves them, and on Start hands a filter to a SearchEngine that
 * runs on the SearchController's thread. The engine reports through callbacks that only emit
 * controller signals; these reach the dialog as queued calls, in order: progress setup and steps,
 * the Stop button's state, new answers, and the end. Answers wait in arrived_ under arrivedMutex_
 * until ListArrived moves them, in time slices, into found_ and the table. SearchFinished joins
 * the thread, lists the rest and closes with pendingResult_. SearchSpinner is the turning
 * indicator.
 */
#include "ui/search/frm_search.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QFocusEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <optional>

#include "ui/common/ui_support.h"
#include "ui/search/search_controller.h"
#include "common/trace.h"
#include "discovery/ip_check.h"
#include "discovery/udp_transport.h"
#include "host/interfaces.h"
#include "host/settings.h"

namespace orv::ui {

namespace {

// This is the longest time one ListArrived call spends listing before it yields to the event loop,
// so a flood of answers still lets the window paint and take clicks.
constexpr int kListSliceMs = 15;

QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }
}  // namespace

// ---- SearchSpinner --------------------------------------------------------

SearchSpinner::SearchSpinner(QWidget* parent) : QWidget(parent), timer_(new QTimer(this)) {
  timer_->setInterval(100);
  connect(timer_, &QTimer::timeout, this, [this] {
    // There are twelve spokes, one step every 100 ms, so one full turn takes 1.2 seconds.
    step_ = (step_ + 1) % 12;
    update();
  });
  setFixedSize(sizeHint());
}

void SearchSpinner::start() { timer_->start(); }
void SearchSpinner::stop() {
  timer_->stop();
  update();
}
bool SearchSpinner::isActive() const { return timer_->isActive(); }

void SearchSpinner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.translate(width() / 2.0, height() / 2.0);
  const double r = std::min(width(), height()) / 2.0 - 2;
  for (int i = 0; i < 12; ++i) {
    QColor c = palette().color(QPalette::WindowText);
    // Stopped: all spokes faint. Turning: a bright head with a fading tail.
    const int age = (step_ - i + 12) % 12;
    c.setAlphaF(timer_->isActive() ? 1.0 - age / 13.0 : 0.25);
    p.setPen(QPen(c, 2.5, Qt::SolidLine, Qt::RoundCap));
    p.save();
    // The spokes are 30 degrees apart, and each runs from 45% of the radius out to the edge.
    p.rotate(i * 30.0);
    p.drawLine(QPointF(0, -r * 0.45), QPointF(0, -r));
    p.restore();
  }
}

// ---- TfmSearch ------------------------------------------------------------

TfmSearch::TfmSearch(QWidget* owner, std::vector<IONODE>& found, HostInterfaces& host,
                     SearchTransport* transport)
    : QDialog(owner), found_(found), host_(host) {
  ORV_TRACE("TfmSearch::TfmSearch");
  BuildForm();

  // When no transport is passed in, the dialog makes and owns a UDP transport; a transport that is
  // passed in is only used.
  if (!transport) {
    ownTransport_ = std::make_unique<UdpSearchTransport>();
    transport = ownTransport_.get();
  }
  transport_ = transport;
  // The engine starts with an empty request.
  engine_ = std::make_unique<SearchEngine>(*transport, clock_, *this);
  // The stored number of rounds replaces this 3 at the end of the constructor.
  engine_->SetRemainingCycles(3);
  // Runs on the search thread before each search, so the engine sees the host's current
  // interfaces.
  refresh_ = [this] { RefreshHostInterfaces(host_); };

  // The engine runs on the controller's thread: everything it reports comes
  // to this dialog's thread as a queued signal, in order.
  search_ = std::make_unique<SearchController>();
  SearchController* c = search_.get();
  SearchProgress cb;
  // These callbacks run on the search thread and touch no widget; each one only emits a controller
  // signal.
  cb.finished = [c] { emit c->cyclesOver(); };
  cb.progressSetup = [c](int min, int max, int pos, int step) { emit c->progressSetup(min, max, pos, step); };
  cb.progressStep = [c] { emit c->progressStep(); };
  cb.stopAvailable = [c](bool on) { emit c->stopAvailable(on); };
  engine_->SetProgress(std::move(cb));
  // When the engine reports that its cycles are over, the result becomes Rejected, and
  // SearchFinished closes with it.
  connect(c, &SearchController::cyclesOver, this, [this] { pendingResult_ = QDialog::Rejected; },
          Qt::QueuedConnection);
  connect(
      c, &SearchController::progressSetup, this,
      [this](int min, int max, int pos, int step) {
        ProgressBar1->setRange(min, max);
        ProgressBar1->setValue(pos);
        nProgressStep_ = step;
      },
      Qt::QueuedConnection);
  connect(
      c, &SearchController::progressStep, this,
      [this] { ProgressBar1->setValue(std::min(ProgressBar1->maximum(), ProgressBar1->value() + nProgressStep_)); },
      Qt::QueuedConnection);
  connect(c, &SearchController::stopAvailable, btnStop, &QPushButton::setEnabled, Qt::QueuedConnection);
  connect(c, &SearchController::answersArrived, this, [this] { ListArrived(kListSliceMs); }, Qt::QueuedConnection);
  connect(
      c, &SearchController::ended, this,
      [this](const QString& error) {
        // An error is shown, and the search ends with what it found: nothing.
        if (!error.isEmpty()) ShowException(this, std::runtime_error(error.toStdString()));
        SearchFinished();
      },
      Qt::QueuedConnection);

  // When nothing is stored, the range is off, end-IP mode applies and every device type is
  // searched.
  nRangeUse_ = ReadRegInteger(szRegKeySystem, "IPOfRange_use", 0);
  nRangeChoice_ = ReadRegInteger(szRegKeySystem, "IPOfRange_choice", 0);
  etStartIP->setText(Q(ReadRegString(szRegKeySystem, "IPOfRange_startIP", "192.168.1.1")));
  etEndIP->setText(Q(ReadRegString(szRegKeySystem, "IPOfRange_endIP", "192.168.1.254")));
  etNetmask->setText(Q(ReadRegString(szRegKeySystem, "IPOfRange_netmask", kDefaultRangeMask)));
  nSearchAll_ = ReadRegInteger(szRegKeySystem, "Search All", 1);
  nK7710_ = ReadRegInteger(szRegKeySystem, "K7710", 1);
  n4410_ = ReadRegInteger(szRegKeySystem, "Tramix 4410", 1);
  engine_->SetRemainingCycles(StoredSearchRounds());
}

TfmSearch::~TfmSearch() {
  // The engine is asked to stop and any blocked receive is interrupted before the controller is
  // destroyed, so the thread it waits for can end.
  engine_->RequestStop();
  if (search_->Running()) transport_->Interrupt();
  search_.reset();  // waits for the search thread, ended at its next receive
}

void TfmSearch::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // activated_ limits FormActivate to the first show; later shows keep whatever the user set.
  if (!activated_) {
    activated_ = true;
    FormActivate();
  }
}

void TfmSearch::FormActivate() {
  ORV_TRACE("TfmSearch::FormActivate");
  // The animation is always offered here; it turns only while searching.
  Animate1->setVisible(true);
  ckSearchRange->setChecked(nRangeUse_ != 0);
  // Enables or disables the range controls to match the box just set from the stored value.
  ckSearchRangeClick();
  if (nRangeChoice_ != 0) rbNetmask->setChecked(true);
  // With Search All on, every box in gbDevice is ticked and locked, and the stored K7710 and 4410
  // choices are not applied.
  if (nSearchAll_ != 0) {
    ckAll->setChecked(true);
    ckAllClick();
  } else {
    ckAll->setChecked(false);
    ckAllClick();
    ckK7710->setChecked(nK7710_ != 0);
    ck4410->setChecked(n4410_ != 0);
  }
}

void TfmSearch::ckSearchRangeClick() {
  if (!ckSearchRange->isChecked()) {
    // The range texts stay as they are; only input is blocked.
    for (QWidget* w : std::initializer_list<QWidget*>{etStartIP, etEndIP, etNetmask, rbEndIP, rbNetmask})
      w->setEnabled(false);
    return;
  }
  rbEndIP->setEnabled(true);
  rbNetmask->setEnabled(true);
  // The mode saved when the dialog was made decides, not the radio buttons.
  if (nRangeChoice_ == 1) {
    etStartIP->setEnabled(false);
    etEndIP->setEnabled(false);
    rbNetmask->setChecked(true);
    etNetmask->setEnabled(true);
  } else {
    rbEndIP->setChecked(true);
    etStartIP->setEnabled(true);
    etEndIP->setEnabled(true);
    etNetmask->setEnabled(false);
  }
}

void TfmSearch::rbEndIPClick() {
  rbEndIP->setChecked(true);
  etStartIP->setEnabled(true);
  etEndIP->setEnabled(true);
  etNetmask->setEnabled(false);
  WriteRegInteger(szRegKeySystem, "IPOfRange_choice", 0);
}

void TfmSearch::rbNetmaskClick() {
  etStartIP->setEnabled(false);
  etEndIP->setEnabled(false);
  rbNetmask->setChecked(true);
  etNetmask->setEnabled(true);
  WriteRegInteger(szRegKeySystem, "IPOfRange_choice", 1);
}

void TfmSearch::ckAllClick() {
  const bool all = ckAll->isChecked();
  // Each check box inside gbDevice follows Search All: ticked and locked when it is on, unticked
  // and editable when it is off.
  for (QCheckBox* c : gbDevice->findChildren<QCheckBox*>()) {
    c->setChecked(all);
    c->setEnabled(!all);
  }
}

QString TfmSearch::TrimField(QLineEdit* field) {
  const QString trimmed = Q(TrimIPText(S(field->text())));
  // The field is rewritten only when trimming changed it, so an untouched field keeps its cursor
  // and undo history.
  if (trimmed != field->text()) field->setText(trimmed);
  return trimmed;
}

void TfmSearch::FieldMessage(const char* text, QLineEdit* focusBack) {
  // While this is true, eventFilter runs no field check, so focus moves caused by the message box
  // cannot start a second check.
  checking_ = true;
  ShowMessage(this, QString::fromLatin1(text), QString(), MsgIcon::None, MB_OK);
  if (focusBack) {
    // Put the focus back once the focus change that triggered the check has
    // finished; until then no other field check may run.
    QTimer::singleShot(0, this, [this, f = QPointer<QLineEdit>(focusBack)] {
      if (f && f->isEnabled()) f->setFocus(Qt::OtherFocusReason);
      // A second deferred step clears checking_ only after the focus change from setFocus has been
      // handled.
      QTimer::singleShot(0, this, [this] { checking_ = false; });
    });
  } else {
    checking_ = false;
  }
}

void TfmSearch::etStartIPExit() {
  const std::string text = S(TrimField(etStartIP));
  // The second argument is true only for the network mask.
  const int code = CheckIPText(text, false);
  if (code == IPTEXT_OK) {
    nStart_ = IPTextToNumber(text);
  } else if (IsIllegalIPTextCode(code)) {
    FieldMessage("Illegal Start IP address", etStartIP);
  } else {
    FieldMessage("Invalid Start IP address", etStartIP);
  }
}

void TfmSearch::etEndIPExit() {
  const std::string text = S(TrimField(etEndIP));
  const int code = CheckIPText(text, false);
  if (code == IPTEXT_OK) {
    nEnd_ = IPTextToNumber(text);
    if (nEnd_ < nStart_) FieldMessage("Start IP address must be less than end IP address", etEndIP);
  } else if (IsIllegalIPTextCode(code)) {
    FieldMessage("Illegal End IP address", etEndIP);
  } else {
    FieldMessage("Invalid End IP address", etEndIP);
  }
}

void TfmSearch::etNetmaskExit() {
  const std::string text = S(TrimField(etNetmask));
  const int code = CheckIPText(text, true);
  if (code == IPTEXT_OK) {
    nMask_ = IPTextToNumber(text);
    return;
  }
  // A bad mask does not take the focus back: the field is reset to the default text, and nMask_
  // keeps its earlier value.
  FieldMessage(IsIllegalIPTextCode(code)
                   ? "Illegal network mask!\n\nSet to default netmask 255.255.255.0\n"
                   : "Invalid network mask!\n\nSet to default netmask 255.255.255.0\n",
               nullptr);
  etNetmask->setText(kDefaultRangeMask);
}

bool TfmSearch::etNetmaskKeyDown(int key) {
  if (key != Qt::Key_Return && key != Qt::Key_Enter) return false;
  const std::string text = S(TrimField(etNetmask));
  const int code = CheckIPText(text, true);
  if (code == IPTEXT_OK) {
    nMask_ = IPTextToNumber(text);
  } else {
    FieldMessage(IsIllegalIPTextCode(code) ? "Illegal network mask!" : "Invalid network mask!",
                 etNetmask);
  }
  // Enter is consumed even for a bad mask, so it never reaches keyPressEvent and cannot start a
  // search.
  return true;
}

void TfmSearch::keyPressEvent(QKeyEvent* event) {
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  // In a line edit, Enter does not start the search.
  if (enter && !qobject_cast<QLineEdit*>(focusWidget()) && btnStartSearch->isEnabled() && !searching_) {
    btnStartSearch->click();
    return;
  }
  QDialog::keyPressEvent(event);
}

bool TfmSearch::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::FocusOut) {
    auto* fe = static_cast<QFocusEvent*>(event);
    // Leaving a field for another control of this dialog; the dialog losing
    // the activation (a message box, another window) is not leaving.
    const Qt::FocusReason r = fe->reason();
    const bool leaving = r != Qt::ActiveWindowFocusReason && r != Qt::PopupFocusReason &&
                         r != Qt::NoFocusReason;
    auto* field = qobject_cast<QLineEdit*>(watched);
    // During a search, or while the dialog is hidden, leaving a field checks nothing.
    if (leaving && field && field->isEnabled() && !checking_ && !searching_ && isVisible()) {
      if (field == etStartIP) etStartIPExit();
      else if (field == etEndIP) etEndIPExit();
      else if (field == etNetmask) etNetmaskExit();
    }
  } else if (event->type() == QEvent::KeyPress && watched == etNetmask) {
    auto* ke = static_cast<QKeyEvent*>(event);
    // Returning true stops the key here, so the field never sees Enter.
    if (etNetmaskKeyDown(ke->key())) return true;
  }
  return QDialog::eventFilter(watched, event);
}

void TfmSearch::btnStartSearchClick() {
  ORV_TRACE("TfmSearch::btnStartSearchClick");
  // A second press while the search runs could not get the search port;
  // it changes nothing.
  if (searching_) return;
  try {
    StartSearch();
  } catch (const std::exception& e) {
    // A settings error: every control is locked by now, so report it and
    // close with what was found rather than leave a dialog nobody can close.
    searching_ = false;
    Animate1->stop();
    ShowException(this, e);
    done(pendingResult_);
  }
}

void TfmSearch::StartSearch() {
  // The dialog closes as soon as this handler has finished; the timer may
  // turn the result into Cancel meanwhile.
  pendingResult_ = QDialog::Accepted;
  searchRan_ = true;
  Animate1->start();
  statusPanel0->setText("Search for RTU Servers");
  engine_->SetupProgress();
  ProgressBar1->repaint();

  // Stop is not in this list; its state follows the engine's stopAvailable reports.
  for (QWidget* w : std::initializer_list<QWidget*>{btnCancelSearch, ckAll, gbDevice, ckK7710,
                                                      ck4410, ckSearchRange, gbSearchRange,
                                                      etStartIP, etEndIP, etNetmask, rbEndIP,
                                                      rbNetmask})
    w->setEnabled(false);

  // The numbers are taken from the current texts, whether or not a focus-out check accepted them.
  nStart_ = IPTextToNumber(S(etStartIP->text()));
  nEnd_ = IPTextToNumber(S(etEndIP->text()));
  nMask_ = IPTextToNumber(S(etNetmask->text()));

  // The choices are read here; storing them (each write reaches the disk)
  // and reading the host's interfaces happen on the search thread, so the
  // window goes on painting from the first moment.
  struct Choices {
    int rangeUse, rangeChoice, all, k7710, t4410;
    std::string start, end, mask;
  };
  // The choices are copied by value into the thread's lambda, so the search thread never reads a
  // widget.
  const Choices c{ckSearchRange->isChecked() ? 1 : 0, rbNetmask->isChecked() ? 1 : 0,
                  ckAll->isChecked() ? 1 : 0,          ckK7710->isChecked() ? 1 : 0,
                  ck4410->isChecked() ? 1 : 0,         S(etStartIP->text()),
                  S(etEndIP->text()),                  S(etNetmask->text())};
  SearchFilter filter;
  filter.bRangeUse = c.rangeUse != 0;
  filter.nRangeChoice = c.rangeChoice;
  filter.nStartIP = nStart_;
  filter.nEndIP = nEnd_;
  filter.nNetmask = nMask_;
  filter.bK7710 = c.k7710 != 0;
  filter.b4410 = c.t4410 != 0;
  engine_->SetFilter(filter);

  // The hourglass is held from here until SearchFinished resets it.
  hourglass_.emplace();
  searching_ = true;
  search_->Start([this, c] {
    WriteRegInteger(szRegKeySystem, "IPOfRange_use", c.rangeUse);
    WriteRegInteger(szRegKeySystem, "IPOfRange_choice", c.rangeChoice);
    WriteRegString(szRegKeySystem, "IPOfRange_startIP", c.start);
    WriteRegString(szRegKeySystem, "IPOfRange_endIP", c.end);
    WriteRegString(szRegKeySystem, "IPOfRange_netmask", c.mask);
    WriteRegInteger(szRegKeySystem, "Search All", c.all);
    WriteRegInteger(szRegKeySystem, "K7710", c.k7710);
    WriteRegInteger(szRegKeySystem, "Tramix 4410", c.t4410);
    if (refresh_) refresh_();
    // With no host interface, the thread's work ends without a search.
    if (!host_.IPNodeList.empty()) {
      engine_->SetNicIP(host_.szNicIP);
      engine_->Run();  // reports nothing and raises nothing
    }
  });
}

void TfmSearch::SearchFinished() {
  // The thread is joined first, so no AddNewModule can add answers after the final listing.
  search_->Wait();
  // A budget of -1 lifts the time limit, so the whole queue is listed in this call.
  ListArrived(-1);  // everything found is listed before the dialog closes
  searching_ = false;
  hourglass_.reset();
  Animate1->stop();
  // The result is Accepted unless cyclesOver turned it into Rejected.
  done(pendingResult_);
}

void TfmSearch::btnStopClick() {
  ORV_TRACE("TfmSearch::btnStopClick");
  btnStop->setEnabled(false);
  // Interrupt wakes a receive that is blocked, so the stop takes effect without waiting for a
  // timeout.
  engine_->Stop();
  engine_->RequestStop();
  transport_->Interrupt();
}

void TfmSearch::btnCancelSearchClick() { done(QDialog::Rejected); }

void TfmSearch::reject() {
  // Escape answers Exit, and only while Exit can be pressed.
  if (btnCancelSearch->isEnabled()) btnCancelSearchClick();
}

void TfmSearch::closeEvent(QCloseEvent* event) {
  if (searching_) {
    // The search ends at once; its end then closes the dialog.
    engine_->RequestStop();
    transport_->Interrupt();
    // The dialog stays open until the ended signal arrives and SearchFinished closes it.
    event->ignore();
    return;
  }
  engine_->RequestStop();
  QDialog::closeEvent(event);
}

void TfmSearch::done(int result) {
  // Every way of closing passes here, so the engine is always asked to stop.
  engine_->RequestStop();
  QDialog::done(result);
}

void TfmSearch::AddNewModule(IONODE node) {
  // Called on the search thread.
  std::lock_guard<std::mutex> lock(arrivedMutex_);
  arrived_.push_back(std::move(node));
  // Only one signal is queued per batch; later answers join arrived_ until ListArrived empties it
  // and clears the flag under the same mutex.
  if (listScheduled_) return;
  listScheduled_ = true;
  emit search_->answersArrived();
}

void TfmSearch::ListArrived(int budgetMs) {
  QElapsedTimer slice;
  slice.start();
  lvEnum->setUpdatesEnabled(false);
  for (;;) {
    std::unique_lock<std::mutex> lock(arrivedMutex_);
    // The flag is cleared under the lock, so an answer that arrives right after schedules a new
    // listing.
    if (arrived_.empty()) {
      listScheduled_ = false;
      break;
    }
    if (budgetMs >= 0 && slice.elapsed() >= budgetMs) {
      // The rest after whatever else waits (a timer, a paint, Stop).
      QTimer::singleShot(0, this, [this] { ListArrived(kListSliceMs); });
      break;
    }
    IONODE n = std::move(arrived_.front());
    arrived_.pop_front();
    // The lock is released before listing, so the search thread can go on adding answers
    // meanwhile.
    lock.unlock();
    ListNewModule(std::move(n));
  }
  lvEnum->setUpdatesEnabled(true);
}

void TfmSearch::ListNewModule(IONODE node) {
  found_.push_back(std::move(node));
  const IONODE& rec = found_.back();
  const int row = lvEnum->rowCount();
  lvEnum->insertRow(row);
  // A row is inserted for every answer, but only answers of kind 1 get texts; the others leave an
  // empty row that lbFound still counts.
  if (rec.nKind == 1) {
    // The row number passed is 1-based: the first answer is number 1.
    const SearchResultRow r = MakeResultRow(rec, static_cast<size_t>(row) + 1);
    auto* first = new QTableWidgetItem(DeviceText(r.caption));
    // The model description has no column; it rides along with the row.
    if (r.subItems.size() > 4) first->setData(Qt::UserRole, DeviceText(r.subItems[4]));
    lvEnum->setItem(row, 0, first);
    // Sub-items 0 to 3 go into columns 1 to 4; column 0 holds the caption.
    for (int c = 0; c < 4 && c < static_cast<int>(r.subItems.size()); ++c) {
      auto* item = new QTableWidgetItem(DeviceText(r.subItems[c]));
      if (c == 1) item->setTextAlignment(Qt::AlignCenter);
      if (c == 0) item->setToolTip(PlainToolTip(item->text()));
      lvEnum->setItem(row, c + 1, item);
    }
  }
  lbFound->setText(QString::number(lvEnum->rowCount()));
}

}  // namespace orv::ui
