/*
 * Runs one device operation over the devices selected in the product and shows each device's state
 * and result in its own grid row. The constructor builds the grid and its options and connects the
 * BatchController's signals as queued connections, so every report reaches the slots on the GUI
 * thread. LoadDeviceList fills the rows. Showing the dialog arms the single-shot Timer1, whose
 * handler the derived dialogs override. StartRun or StartRunOnRows hands the devices to the
 * controller; OnStarted, OnFinished and OnRunEnded then put states and results into rows, and
 * EnterFinished enables Exit, Save and Retry. The lists rowDevices_, rowResults_ and rowTried_ are
 * indexed by grid row, and runRows_ maps a run's device index to its row, so a retry can run a
 * subset.
 */
#include "ui/batch/frm_batch.h"

#include <QCloseEvent>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QStyle>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <unordered_map>
#include <cstring>
#include <chrono>
#include <future>

#include "ui/batch/batch_controller.h"
#include "ui/common/ui_support.h"
#include "batch/config_text.h"
#include "batch/operations_log.h"
#include "common/safe_file.h"
#include "discovery/datagram.h"
#include "discovery/udp_transport.h"
#include "host/settings.h"
#include "common/trace.h"
#include "inventory/name_tables.h"

namespace orv::ui {

namespace {
// A device that could not be reached safely (its address held for another
// device, a refused route) says why in its row.
std::string RowResultText(const BatchResult& r) {
  // Only a result with code -1 that carries a note shows the note. For example, text "X" with note
  // "Y" becomes "X (Y)"; any other result is formatted by BatchResultShown.
  if (r.code == -1 && !r.note.empty()) return r.text + " (" + r.note + ")";
  return BatchResultShown(r);
}

const QString kPasswordKnown = "A password is known for this device (this session).";

// The "Status" cell keeps what the device reports; its tip says whether the
// window holds a password for the device.
void ShowPasswordKnown(QTableWidgetItem* status, const std::string& mac) {
  // A device without a known password gets an empty tip, which clears a tip left by an earlier
  // refresh; a null item is ignored.
  if (status) status->setToolTip(SessionPasswords().Knows(mac) ? kPasswordKnown : QString());
}
}  // namespace

// A function-local static: one book for the whole process, built on first use and shared by every
// batch dialog and every run. This is how a password learned in one run is tried again in the
// next.
PasswordBook& SessionPasswords() {
  static PasswordBook book;
  return book;
}

// The dialog shows the device's name (or "(no name)"), its MAC and its IP. OK stays disabled while
// the field is empty, so an accepted dialog always carries text.
TfmDevicePassword::TfmDevicePassword(const BatchDevice& d, QWidget* parent) : QDialog(parent) {
  setObjectName("fmDevicePassword");
  setWindowTitle("Device Password");
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  const std::string name = d.serverName.empty() ? std::string("(no name)") : d.serverName;
  lbDevice = new QLabel(this);
  lbDevice->setObjectName("lbDevice");
  lbDevice->setTextFormat(Qt::PlainText);  // names from devices are never markup
  lbDevice->setText(DeviceText(name) + "\n" + DeviceText(d.mac) + "   " + DeviceText(d.ip) +
                    "\n\nThe device refused the password. Enter its password:");
  SetAccessible(lbDevice, "Device");
  layout->addWidget(lbDevice);
  edPassword = new QLineEdit(this);
  edPassword->setObjectName("edPassword");
  edPassword->setEchoMode(QLineEdit::Password);
  // The hints keep the typed password out of input-method prediction and suggestion lists.
  edPassword->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
  SetAccessible(edPassword, "Password");
  layout->addWidget(edPassword);
  cbForOthers = new QCheckBox("Use this password for the other devices of this run", this);
  cbForOthers->setObjectName("cbForOthers");
  SetAccessible(cbForOthers, cbForOthers->text());
  layout->addWidget(cbForOthers);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch();
  btnOK = new QPushButton("OK", this);
  btnOK->setObjectName("btnOK");
  btnOK->setDefault(true);
  btnOK->setEnabled(false);
  SetAccessible(btnOK, "OK");
  btnSkip = new QPushButton("Skip", this);
  btnSkip->setObjectName("btnSkip");
  btnSkip->setAutoDefault(false);
  SetAccessible(btnSkip, "Skip");
  buttons->addWidget(btnOK);
  buttons->addWidget(btnSkip);
  layout->addLayout(buttons);
  connect(edPassword, &QLineEdit::textChanged, this, [this](const QString& t) { btnOK->setEnabled(!t.isEmpty()); });
  connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
  connect(btnSkip, &QPushButton::clicked, this, &QDialog::reject);  // Esc too
  edPassword->setFocus();
}

TfmDevicePassword::~TfmDevicePassword() {
  // The typed text goes no further than the answer taken from it.
  edPassword->clear();
}

// The log is a function-local static, and `once` is initialised only on the first call, so the
// warning hook is installed exactly once however many dialogs ask for the log.
OperationsLog& BatchDialogLog() {
  static OperationsLog log;
  static const bool once = [] {
    log.onWarning = [](const std::string& s) { qWarning("%s", s.c_str()); };
    return true;
  }();
  (void)once;
  return log;
}

namespace {

// These indexes match the header labels set in the constructor: 6 is "Status" and 7 is the kind's
// own result column.
constexpr int kStatusColumn = 6;
constexpr int kResultColumn = 7;

// "'Restart' function has finished: 3 succeeded, 1 failed." (with skipped
// and never-started devices when there are any).
QString FinishText(const QString& message, const BatchSummary& s) {
  // The checks run in order, so a result that never ran counts only as not started, and a skipped
  // result with code 0 counts as skipped, not as succeeded.
  int ok = 0, failed = 0, skipped = 0, notStarted = 0;
  for (const BatchResult& r : s.results) {
    if (!r.ran) ++notStarted;
    else if (r.skipped) ++skipped;
    else if (r.code == 0) ++ok;
    else ++failed;
  }
  // Only a message ending in " has finished." gets counts. With 3 successes and 1 failure,
  // "'Restart' function has finished." loses its final "." and becomes "'Restart' function has
  // finished: 3 succeeded, 1 failed.".
  if (!message.endsWith(" has finished.")) return message;
  QString counts = QString::number(ok) + " succeeded, " + QString::number(failed) + " failed";
  if (skipped) counts += ", " + QString::number(skipped) + " skipped";
  if (notStarted) counts += ", " + QString::number(notStarted) + " not started";
  return message.chopped(1) + ": " + counts + ".";
}

QString StopMessage(const QString& name) {
  return "User has stopped the '" + name +
         "' procedure.\n\nPlease wait until the current process has finished.\n";
}
}  // namespace

// Long by choice: the dialog's controls as one flat list, in the order the
// dialog shows them, then the run controller's signals.
TBatchListDialog::TBatchListDialog(const Kind& kind, TIOProduct* product, QWidget* parent)
    : QDialog(parent),
      routes(product ? product->pRoutes : nullptr),
      kind_(kind), product_(product),
      list_(product ? &product->IOObjList : nullptr) {
  ORV_TRACE("TBatchListDialog::TBatchListDialog");
  setObjectName(kind.objectName);
  setWindowTitle(kind.caption);
  // No title-bar buttons: Exit is the only way out.
  SetTitleButtons(this, TitleButtons::None);
  setModal(true);
  resize(1000, 400);  // room for results such as "Fail (back with 1.2.1, expected 3.1.4)"

  auto* layout = new QVBoxLayout(this);
  // The grid has eight columns, in the order of the cells LoadDeviceList writes. The widths below
  // are starting sizes, and the last column stretches to fill the window.
  lvVexil = new QTableWidget(0, 8, this);
  lvVexil->setObjectName("lvVexil");
  lvVexil->setHorizontalHeaderLabels({"#", "Server Name", "Model", "IP Address", "MAC Address",
                                      "Firmware Ver.", "Status", kind.column});
  lvVexil->verticalHeader()->hide();
  lvVexil->setShowGrid(true);
  lvVexil->setSelectionBehavior(QAbstractItemView::SelectRows);
  lvVexil->setSelectionMode(QAbstractItemView::ExtendedSelection);
  lvVexil->setEditTriggers(QAbstractItemView::NoEditTriggers);
  lvVexil->setWordWrap(false);
  lvVexil->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  lvVexil->horizontalHeader()->setStretchLastSection(true);
  const int widths[8] = {32, 120, 140, 110, 135, 90, 60, 70};
  for (int c = 0; c < 8; ++c) lvVexil->setColumnWidth(c, widths[c]);
  // Row height follows the fixed-pitch font's line height plus 6 pixels, so rows stay compact for
  // any system font size.
  lvVexil->verticalHeader()->setDefaultSectionSize(lvVexil->fontMetrics().height() + 6);
  SetAccessible(lvVexil, kind.caption + " devices");
  layout->addWidget(lvVexil, 1);

  PB_Speed = new QProgressBar(this);
  PB_Speed->setObjectName("PB_Speed");
  PB_Speed->setRange(0, 100);
  PB_Speed->setValue(0);
  SetAccessible(PB_Speed, "Progress");
  layout->addWidget(PB_Speed);

  // Live choices: each is read as a device's turn or its check begins.
  auto* options = new QHBoxLayout();
  cbVerify = new QCheckBox("Verify", this);
  cbVerify->setObjectName("cbVerify");
  cbVerify->setChecked(true);
  cbVerify->setToolTip("See each device back (revision, address) after the command restarts it");
  SetAccessible(cbVerify, "Verify");
  // The worker thread reads these atomics through verifyNow and maxFailuresNow, so a change made
  // mid-run applies to the devices that come after it.
  connect(cbVerify, &QCheckBox::toggled, this, [this](bool on) { verifyOn_ = on; });
  // Only commands that end in a restart have something to verify.
  cbVerify->setVisible(kind.op == BatchOp::Restart || kind.op == BatchOp::Reset || kind.op == BatchOp::Upgrade ||
                       kind.op == BatchOp::Import || kind.op == BatchOp::SetIp);
  cbStopAfterFailure = new QCheckBox("Stop after the first failure", this);
  cbStopAfterFailure->setObjectName("cbStopAfterFailure");
  SetAccessible(cbStopAfterFailure, "Stop after the first failure");
  connect(cbStopAfterFailure, &QCheckBox::toggled, this, [this](bool on) { stopAfterFailure_ = on; });
  options->addWidget(cbVerify);
  options->addWidget(cbStopAfterFailure);
  options->addStretch();
  auto* jobsLabel = new QLabel("Devices at once:", this);
  sbJobs = new QSpinBox(this);
  sbJobs->setObjectName("sbJobs");
  sbJobs->setRange(1, kMaxBatchJobs);
  // The stored value is clamped to 1..kMaxBatchJobs. A setting outside that range therefore cannot
  // reach a run, and the box always opens with a valid value.
  sbJobs->setValue(std::clamp(ReadRegInteger(szRegKeySystem, "Batch Jobs", kDefaultBatchJobs), 1, kMaxBatchJobs));
  SetAccessible(sbJobs, "Devices at once");
  jobsLabel->setBuddy(sbJobs);
  // Kept for the next run (Retry Failed, the next command).
  connect(sbJobs, &QSpinBox::valueChanged, this,
          [](int v) { WriteRegInteger(szRegKeySystem, "Batch Jobs", v); });
  options->addWidget(jobsLabel);
  options->addWidget(sbJobs);
  layout->addLayout(options);

  auto* buttons = new QHBoxLayout();
  btnRetryFailed = new QPushButton("Retry Failed", this);
  btnRetryFailed->setObjectName("btnRetryFailed");
  btnRetryFailed->setEnabled(false);
  btnRetryFailed->setAutoDefault(false);
  SetAccessible(btnRetryFailed, "Retry Failed");
  connect(btnRetryFailed, &QPushButton::clicked, this, &TBatchListDialog::btnRetryFailedClick);
  btnSaveResults = new QPushButton("Save Results...", this);
  btnSaveResults->setObjectName("btnSaveResults");
  btnSaveResults->setEnabled(false);
  SetAccessible(btnSaveResults, "Save Results...");
  connect(btnSaveResults, &QPushButton::clicked, this, &TBatchListDialog::btnSaveResultsClick);
  BitBtn_Stop = new QPushButton(style()->standardIcon(QStyle::SP_BrowserStop), "Stop", this);
  BitBtn_Stop->setObjectName("BitBtn_Stop");
  BitBtn_Stop->setEnabled(false);
  SetAccessible(BitBtn_Stop, "Stop");
  connect(BitBtn_Stop, &QPushButton::clicked, this, &TBatchListDialog::BitBtn_StopClick);
  btnExit = new QPushButton(style()->standardIcon(QStyle::SP_DialogCloseButton), "&Exit", this);
  btnExit->setObjectName("btnExit");
  btnExit->setEnabled(false);
  btnExit->setAutoDefault(false);
  SetAccessible(btnExit, "Exit");
  connect(btnExit, &QPushButton::clicked, this, [this] { btnExitClick(); });
  for (QPushButton* b : {btnSaveResults, BitBtn_Stop}) b->setAutoDefault(false);
  buttons->addWidget(btnSaveResults);
  buttons->addWidget(btnRetryFailed);
  buttons->addStretch();
  buttons->addWidget(BitBtn_Stop);
  buttons->addWidget(btnExit);
  layout->addLayout(buttons);

  Timer1 = new QTimer(this);
  Timer1->setObjectName("Timer1");
  // The timer is single shot, so the derived dialog's Timer1Timer runs once per start after
  // kind.timerMs; FormActivate starts it.
  Timer1->setSingleShot(true);
  Timer1->setInterval(kind.timerMs);
  connect(Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });

  // Every controller signal uses a queued connection, so the slots that touch widgets run on the
  // GUI thread and never on the run's thread.
  run_ = std::make_unique<BatchController>();
  connect(run_.get(), &BatchController::deviceStarted, this, &TBatchListDialog::OnStarted, Qt::QueuedConnection);
  connect(run_.get(), &BatchController::deviceProgress, this, &TBatchListDialog::OnProgress,
          Qt::QueuedConnection);
  connect(run_.get(), &BatchController::deviceFinished, this, &TBatchListDialog::OnFinished,
          Qt::QueuedConnection);
  connect(run_.get(), &BatchController::deviceVerifying, this,
          [this](std::size_t i) { ShowRowState(i, "verifying"); }, Qt::QueuedConnection);
  connect(run_.get(), &BatchController::deviceCountdown, this,
          [this](std::size_t i, int32_t n) { ShowRowState(i, n > 0 ? "restarting " + QString::number(n) : "working"); },
          Qt::QueuedConnection);
  connect(run_.get(), &BatchController::runEnded, this, &TBatchListDialog::OnRunEnded, Qt::QueuedConnection);

  LoadDeviceList();
}

TBatchListDialog::~TBatchListDialog() {
  // Reached with a run under way when the dialog or the program goes: no
  // further device starts, a countdown under way runs out, a question
  // waiting for the operator is dropped; then the run's thread is waited
  // for (nothing it does waits for this thread). The modules outlive the
  // dialog: their own restart countdown comes back.
  closing_ = true;
  // closing_ must be set before the controller is destroyed. Otherwise the worker's password wait
  // in StartRunOnRows would keep polling for an answer that a destroyed dialog can no longer give,
  // and the destruction would wait for it.
  run_.reset();
}

// Rebuilds the grid and devices_ from the product's SelectedList. Without a product the grid stays
// empty, and the row bookkeeping is then sized to zero.
void TBatchListDialog::LoadDeviceList() {
  ORV_TRACE("TBatchListDialog::LoadDeviceList");
  lvVexil->setRowCount(0);
  devices_.clear();
  if (product_ && list_) {
    // The maximum is the number of selected MACs, even if some of them match no module and get no
    // row.
    PB_Speed->setMaximum(static_cast<int>(product_->SelectedList.size()));
    // In the order the device list shows the selection.
    std::unordered_map<std::string, TIOMod*> byMac;
    for (TIOObject* o : *list_)
      if (o && o->nIOType == IOTYPE_MODULE) byMac.emplace(static_cast<TIOMod*>(o)->szMacAddress, static_cast<TIOMod*>(o));
    for (const std::string& mac : product_->SelectedList) {
      auto found = byMac.find(mac);
      if (found == byMac.end()) continue;
      TIOMod* m = found->second;
      byMac.erase(found);  // a MAC listed twice is one row
      // The model name comes from NAME_MOD only for a valid model index; otherwise it is left
      // empty.
      BatchDevice d = BatchDeviceOf(*m, IsValidModelIndex(m->nModuleID) ? NAME_MOD[m->nModuleID] : std::string());
      const int row = lvVexil->rowCount();
      lvVexil->insertRow(row);
      // The result column starts empty. Only Model and MAC are centred.
      const QString cells[8] = {QString::number(row + 1), DeviceText(d.serverName), DeviceText(d.model),
                                DeviceText(d.ip),          DeviceText(d.mac),        DeviceText(d.firmware),
                                DeviceText(d.lockStatus),  QString()};
      for (int c = 0; c < 8; ++c) {
        auto* item = new QTableWidgetItem(cells[c]);
        if (c == 2 || c == 4) item->setTextAlignment(Qt::AlignCenter);
        lvVexil->setItem(row, c, item);
      }
      ShowPasswordKnown(lvVexil->item(row, kStatusColumn), d.mac);
      devices_.push_back(std::move(d));
    }
  }
  lvVexil->viewport()->update();
  // With a single row there is nothing to stop, because the last device cannot be stopped; this
  // matches OnStarted.
  BitBtn_Stop->setEnabled(lvVexil->rowCount() > 1);
  // Every row starts untried with a default result. StartRun later resizes these lists without
  // clearing them.
  rowDevices_ = devices_;
  rowResults_.assign(devices_.size(), BatchResult{});
  rowTried_.assign(devices_.size(), false);
}

void TBatchListDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  FormActivate();
}

// activated_ is never reset, so only the first showing starts the timer.
void TBatchListDialog::FormActivate() {
  // Armed once per showing: returning from a message box does not start again.
  if (activated_) return;
  activated_ = true;
  Timer1->start();
}

// The base handler only stops the timer; the derived dialogs override it.
void TBatchListDialog::Timer1Timer() { Timer1->stop(); }

BatchJob TBatchListDialog::PlainJob() const {
  BatchJob job;
  job.op = kind_.op;
  job.localIP = product_ ? product_->szHostIP : std::string();
  job.pauseAfterMs = kind_.pauseMs;
  job.operationLimitMs = StoredOperationLimitMs();
  return job;
}

// exec runs a nested event loop on the GUI thread. Skip, Esc or an empty field give nullopt, and
// the dialog's destructor clears the typed text as it goes out of scope.
std::optional<SessionCredentials::Answer> TBatchListDialog::AskPassword(const BatchDevice& device) {
  TfmDevicePassword ask(device, this);
  if (ask.exec() != QDialog::Accepted || ask.edPassword->text().isEmpty()) return std::nullopt;
  SessionCredentials::Answer a;
  a.password = ask.edPassword->text().toStdString();
  a.forOthers = ask.cbForOthers->isChecked();
  return a;
}

void TBatchListDialog::StartRun(BatchJob job) {
  // A full run maps device i to row i; only a retry passes a subset.
  std::vector<int> rows(devices_.size());
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<int>(i);
  // A derived dialog may have changed devices_ before the run, so the row copy takes those
  // changes.
  rowDevices_ = devices_;  // with what the dialog added (export paths, ...)
  rowResults_.resize(rowDevices_.size());
  rowTried_.resize(rowDevices_.size(), false);
  StartRunOnRows(std::move(job), std::move(rows), devices_);
}

int TBatchListDialog::RowOf(std::size_t index) const {
  return index < runRows_.size() ? runRows_[index] : static_cast<int>(index);
}

// Runs job over the listed rows, where runDevices[i] belongs to grid row rows[i]. lastJob_ stores
// the job as passed in, before the operation, watcher, callbacks and credentials are added below,
// so a retry attaches them afresh.
void TBatchListDialog::StartRunOnRows(BatchJob job, std::vector<int> rows, std::vector<BatchDevice> runDevices) {
  ORV_TRACE("TBatchListDialog::StartRun");
  lastJob_ = job;
  runRows_ = std::move(rows);
  devices_ = std::move(runDevices);
  for (int r : runRows_)
    if (r >= 0 && static_cast<std::size_t>(r) < rowTried_.size()) rowTried_[static_cast<std::size_t>(r)] = true;
  finished_ = false;
  btnRetryFailed->setEnabled(false);
  if (deviceOperation) job.operation = deviceOperation;
  job.jobs = sbJobs->value();
  // The bar shows the whole run; each row shows its own state.
  PB_Speed->setRange(0, static_cast<int>(devices_.size()));
  PB_Speed->setValue(0);
  PB_Speed->setFormat("%v of %m devices");
  for (int r : runRows_)
    if (QTableWidgetItem* it = lvVexil->item(r, kResultColumn)) {
      it->setText("waiting");
      // Rows waiting for their turn are greyed with the placeholder colour; ShowRowState restores
      // the normal text colour.
      it->setForeground(palette().color(QPalette::PlaceholderText));
    }
  // A dialog torn down mid-run ends the devices under way.
  if (!job.abort) job.abort = &closing_;
  // Commands that end in a restart are done when the device is seen back;
  // a replaced operation (tests) has no device to see.
  if (!deviceOperation && product_) {
    // The watcher is created once per dialog and reused by retries. Its search uses the host's
    // interface and stops when closing_ is set.
    if (!watcher_) {
      const std::string nic = product_->szHostIP;
      watcher_ = std::make_unique<DeviceWatcher>([this, nic] { return QuietSearch(nic, 1, &closing_); });
      watcher_->onSeen = [this](const IONODE& n) {
        // The sighting is posted to the dialog's thread, so ApplySeen changes the inventory and
        // rowDevices_ only on the GUI thread.
        QMetaObject::invokeMethod(this, [this, n] { ApplySeen(n); }, Qt::QueuedConnection);
      };
    }
    job.watcher = watcher_.get();
    job.verify.on = true;
    job.verify.timeoutMs = StoredVerifyTimeoutMs();
    // verify.on is always set here. Whether a given device is verified depends on verifyNow, which
    // reads the Verify box at that moment.
    job.verifyNow = [this] { return verifyOn_.load(); };
  }
  job.maxFailuresNow = [this] { return stopAfterFailure_.load() ? 1 : 0; };
  // The worker waits for the operator's answer, asked on the GUI thread;
  // a dialog torn down meanwhile answers Skip.
  credentials_ = std::make_unique<SessionCredentials>(
      SessionPasswords(), [this](const BatchDevice& d) -> std::optional<SessionCredentials::Answer> {
        // The promise is shared, so it stays alive for the posted lambda even when the worker has
        // already given up waiting and returned.
        auto answer = std::make_shared<std::promise<std::optional<SessionCredentials::Answer>>>();
        std::future<std::optional<SessionCredentials::Answer>> future = answer->get_future();
        QMetaObject::invokeMethod(
            this, [this, d, answer] { answer->set_value(AskPassword(d)); }, Qt::QueuedConnection);
        // The worker polls every 100 ms instead of blocking, so a dialog that is closing makes it
        // answer Skip (nullopt) within a tenth of a second.
        while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
          if (closing_) return std::nullopt;
        return future.get();
      });
  job.credentials = credentials_.get();
  running_ = true;
  // running_ is set before the controller starts, so Retry, Close and Stop see a run under way
  // from now on.
  run_->Start(std::move(job), devices_, routes, clock, &BatchDialogLog());
}

void TBatchListDialog::OnRunEnded(const BatchSummary& s) {
  // runEnded is the thread's last report, so the wait returns without blocking the window for
  // long.
  run_->Wait();  // its thread has nothing left to do
  running_ = false;
  // Results by row: a retry keeps the rows it did not run.
  for (std::size_t i = 0; i < s.results.size(); ++i) {
    const int row = RowOf(i);
    // Results go to their grid rows. Rows outside this run keep the results of earlier runs.
    if (row >= 0 && static_cast<std::size_t>(row) < rowResults_.size())
      rowResults_[static_cast<std::size_t>(row)] = s.results[i];
    // A run that ended early names the devices it never started.
    if (!s.results[i].ran)
      if (QTableWidgetItem* it = lvVexil->item(row, kResultColumn)) it->setText("Not started");
  }
  summary_ = s;
  // summary_ lists a result for every row, not just this run's, and devices_ is restored to every
  // row, so Summary(), Devices() and the saved CSV stay aligned row by row.
  summary_.results = rowResults_;
  devices_ = rowDevices_;
  // With runRows_ empty, RowOf maps an index to the same row number until the next run.
  runRows_.clear();
  OnEnded(summary_);
}

// Finds the module with the sighted MAC. If its revision or address changed, inventoryChanged_ is
// set; only the first match is updated.
void TBatchListDialog::ApplySeen(const IONODE& n) {
  if (!list_) return;
  for (TIOObject* o : *list_) {
    if (!o || o->nIOType != IOTYPE_MODULE) continue;
    auto* m = static_cast<TIOMod*>(o);
    if (m->szMacAddress != n.szMac) continue;
    if (m->szFirmwareVersion != n.szRevision || m->szConnection != n.szIP) inventoryChanged_ = true;
    m->szFirmwareVersion = n.szRevision;
    // Mask and gateway are taken only when the address changed. For a TIOModRemoteE module, the
    // first socket is also pointed at the new address.
    if (m->szConnection != n.szIP) {
      m->szConnection = n.szIP;
      m->szSubnetMask = n.szNetmask;
      m->szGateway = n.szGateway;
      if (auto* net = dynamic_cast<TIOModRemoteE*>(m); net && net->pSockets[0]) net->pSockets[0]->SetHost(n.szIP);
    }
    // A later retry reaches the device where it is now.
    for (BatchDevice& d : rowDevices_)
      if (d.mac == n.szMac) {
        d.ip = n.szIP;
        d.firmware = n.szRevision;
      }
    return;
  }
}

void TBatchListDialog::btnRetryFailedClick() {
  if (running_) return;
  std::vector<int> rows;
  std::vector<BatchDevice> run;
  for (std::size_t r = 0; r < rowDevices_.size() && r < rowResults_.size(); ++r) {
    const BatchResult& res = rowResults_[r];
    // A row is retried when a run included it and it has no success: it never ran, was skipped, or
    // returned a non-zero code.
    if (!rowTried_[r] || (res.ran && res.code == 0)) continue;
    rows.push_back(static_cast<int>(r));
    run.push_back(rowDevices_[r]);
    // The old result is cleared, and StartRunOnRows marks the row "waiting".
    if (QTableWidgetItem* it = lvVexil->item(static_cast<int>(r), kResultColumn)) it->setText(QString());
  }
  if (rows.empty()) return;
  btnExit->setEnabled(false);
  btnSaveResults->setEnabled(false);
  BitBtn_Stop->setEnabled(rows.size() > 1);
  PB_Speed->setMaximum(kind_.op == BatchOp::Upgrade ? PB_Speed->maximum() : static_cast<int>(rows.size()));
  PB_Speed->setValue(0);
  // The previous run left the stop control closed, so it is reset before the next run.
  run_->Stop().Reset();  // the last run closed it
  StartRunOnRows(lastJob_, std::move(rows), std::move(run));
}

void TBatchListDialog::OnStarted(std::size_t index, bool last) {
  // When the last device starts, Stop is refused, so the button goes off.
  if (last) BitBtn_Stop->setEnabled(false);  // the last device cannot be stopped
  // The rows under way stand out until their result is in.
  const int row = RowOf(index);
  for (int c = 0; c < lvVexil->columnCount(); ++c)
    if (QTableWidgetItem* it = lvVexil->item(row, c)) it->setBackground(palette().color(QPalette::AlternateBase).darker(106));
  ShowRowState(index, "working");
}

void TBatchListDialog::ShowRowState(std::size_t index, const QString& state) {
  if (QTableWidgetItem* it = lvVexil->item(RowOf(index), kResultColumn)) {
    it->setText(state);
    it->setForeground(palette().color(QPalette::Text));
  }
}

// The base dialog ignores block progress; TfmUpgradeFirmware overrides this handler.
void TBatchListDialog::OnProgress(std::size_t, int32_t) {}

void TBatchListDialog::ShowRowResult(std::size_t index, const BatchResult& result) {
  const int row = RowOf(index);
  for (int c = 0; c < lvVexil->columnCount(); ++c)
    if (QTableWidgetItem* it = lvVexil->item(row, c)) it->setBackground(QBrush());
  if (QTableWidgetItem* it = lvVexil->item(row, kResultColumn)) {
    it->setText(DeviceText(RowResultText(result)));
    // The tip repeats the whole text, because the column may cut it off.
    it->setToolTip(PlainToolTip(it->text()));  // the whole text when the column cuts it
    // Success, failure and skipped at a glance.
    it->setForeground(result.skipped ? QColor(110, 110, 110)
                      : result.code == 0 ? QColor(0, 120, 40)
                                         : QColor(190, 20, 20));
  }
  // The Status tip is refreshed, since the device's turn may have taught SessionPasswords its
  // password.
  if (index < devices_.size()) ShowPasswordKnown(lvVexil->item(row, kStatusColumn), devices_[index].mac);
}

void TBatchListDialog::OnFinished(std::size_t index, const BatchResult& result) {
  ShowRowResult(index, result);
  // The value never exceeds the maximum, even if more devices finish than the bar counts.
  PB_Speed->setValue(std::min(PB_Speed->value() + 1, PB_Speed->maximum()));
}

void TBatchListDialog::OnEnded(const BatchSummary& summary) {
  // A halted run always warns. A run ended by Stop or by an abort shows no finish message; Stop
  // showed its own message when it was pressed.
  if (!summary.halted.empty()) {
    BitBtn_Stop->setEnabled(false);
    ShowMessage(this, "No further device was started: " + QString::fromStdString(summary.halted) + ".", "Warning",
                MsgIcon::Warning, MB_OK);
  } else if (!summary.stopped && !summary.aborted) {
    BitBtn_Stop->setEnabled(false);
    ShowMessage(this, FinishText(kind_.finishMessage, summary), "Information", MsgIcon::Information, MB_OK);
  }
  EnterFinished();
}

void TBatchListDialog::EnterFinished() {
  BitBtn_Stop->setEnabled(false);
  PB_Speed->setValue(PB_Speed->maximum());
  btnExit->setEnabled(true);
  btnExit->repaint();
  // Save is offered only when at least one device ran.
  btnSaveResults->setEnabled(summary_.ran > 0);
  bool failures = false;
  for (std::size_t r = 0; r < rowResults_.size() && r < rowTried_.size(); ++r)
    failures = failures || (rowTried_[r] && !(rowResults_[r].ran && rowResults_[r].code == 0));
  btnRetryFailed->setEnabled(failures);
  finished_ = true;
  emit runFinished();
}

void TBatchListDialog::BitBtn_StopClick() {
  // The button goes off before the request, so a second press cannot send a second request.
  BitBtn_Stop->setEnabled(false);
  // Refused once the last device's turn has begun: that one cannot be stopped.
  if (!run_->Stop().Request()) return;
  ShowMessage(this, StopMessage(kind_.stopName), "Warning", MsgIcon::Warning, MB_OK);
}

void TBatchListDialog::btnExitClick() {
  // leaving_ is what lets reject and closeEvent really close the dialog.
  leaving_ = true;
  done(QDialog::Rejected);
}

void TBatchListDialog::btnSaveResultsClick() {
  SaveCsvFile(this, "Save Results", "The results",
              [this] { return BatchResultsCsv(kind_.column.toStdString(), devices_, summary_.results); });
}

void TBatchListDialog::keyPressEvent(QKeyEvent* event) {
  // Esc never closes the dialog directly. During a run, when Exit is disabled, the key is
  // swallowed.
  if (event->key() == Qt::Key_Escape) {
    if (btnExit->isEnabled()) btnExit->click();
    return;
  }
  QDialog::keyPressEvent(event);
}

// Any reject that did not come from Exit is routed through Exit, and only while Exit is enabled.
void TBatchListDialog::reject() {
  if (leaving_) QDialog::reject();
  else if (btnExit->isEnabled()) btnExit->click();
}

void TBatchListDialog::closeEvent(QCloseEvent* event) {
  if (leaving_) {
    QDialog::closeEvent(event);
    return;
  }
  // Closing the window is ignored unless it came through Exit.
  event->ignore();
  if (btnExit->isEnabled()) btnExit->click();
  // During a run the close asks what Stop asks; the dialog closes once the
  // devices under way have finished and Exit is pressed.
  else if (running_ && BitBtn_Stop->isEnabled()) BitBtn_Stop->click();
}

}  // namespace orv::ui
