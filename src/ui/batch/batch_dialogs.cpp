// The batch dialogs of each command: restart, reset, password check,
// firmware upgrade, export and import, over the shared TBatchListDialog.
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

// ---- restart and reset -------------------------------------------------------

TfmRestart::TfmRestart(TIOProduct* product, QWidget* parent)
    : TBatchListDialog({"fmRestart", "Restart Server", "Restart", BatchOp::Restart, 200, 2000,
                        "'Restart' function has finished.", "Restart"},
                       product, parent) {}

// Starts the restart run straight after the shared timer step, with the plain job and no further
// questions.
void TfmRestart::Timer1Timer() {
  TBatchListDialog::Timer1Timer();
  RestartDeviceData();
}

void TfmRestart::RestartDeviceData() { StartRun(PlainJob()); }

TfmReset::TfmReset(TIOProduct* product, QWidget* parent)
    : TBatchListDialog({"fmReset", "Reset Server", "Reset", BatchOp::Reset, 200, 2000,
                        "'Reset' function has finished.", "Reset"},
                       product, parent) {}

void TfmReset::Timer1Timer() {
  TBatchListDialog::Timer1Timer();
  ResetDeviceData();
}

void TfmReset::ResetDeviceData() { StartRun(PlainJob()); }

// The answer is stored before the shared exit handling runs, so RescanRequested is already set by
// then.
void TfmReset::btnExitClick() {
  RescanRequested = ShowMessage(this, "Do you want to initiate a new search for the device now?",
                                "Information", MsgIcon::Information, MB_YESNO) == MB_YES;
  TBatchListDialog::btnExitClick();
}

// ---- expected firmware version ------------------------------------------------

TfmExpectedVersion::TfmExpectedVersion(const QString& proposed, QWidget* parent) : QDialog(parent) {
  setObjectName("fmExpectedVersion");
  setWindowTitle("Expected firmware version");
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  auto* label = new QLabel("Expected firmware version (empty: do not compare):", this);
  layout->addWidget(label);
  edExpected = new QLineEdit(proposed, this);
  edExpected->setObjectName("edExpected");
  SetAccessible(edExpected, "Expected firmware version");
  // The label becomes the edit's buddy, so its text and any mnemonic lead to the edit.
  label->setBuddy(edExpected);
  layout->addWidget(edExpected);
  cbForce = new QCheckBox("Upgrade devices that already run it", this);
  cbForce->setObjectName("cbForce");
  SetAccessible(cbForce, cbForce->text());
  layout->addWidget(cbForce);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch();
  btnOK = new QPushButton("OK", this);
  btnOK->setObjectName("btnOK");
  // OK is the default button and Cancel never becomes one, so Enter goes through the version check
  // in btnOKClick.
  btnOK->setDefault(true);
  SetAccessible(btnOK, "OK");
  btnCancel = new QPushButton("Cancel", this);
  btnCancel->setObjectName("btnCancel");
  btnCancel->setAutoDefault(false);
  SetAccessible(btnCancel, "Cancel");
  buttons->addWidget(btnOK);
  buttons->addWidget(btnCancel);
  layout->addLayout(buttons);
  // OK does not accept directly: btnOKClick validates the text first, while Cancel rejects at
  // once.
  connect(btnOK, &QPushButton::clicked, this, &TfmExpectedVersion::btnOKClick);
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

std::optional<uint16_t> TfmExpectedVersion::Expected() const {
  // The text is trimmed first, so surrounding spaces never stop a version from parsing.
  return ParseRevisionText(edExpected->text().trimmed().toStdString());
}

// force is cleared first, so it is defined on every return path. Scripted runs and cancels never
// set it.
bool TfmExpectedVersion::Ask(QWidget* parent, const QString& proposed, std::optional<uint16_t>* expected,
                             bool* force) {
  *force = false;
  // Scripted runs skip the dialog. An empty queued answer falls back to the proposed text, nothing
  // is validated, and the call always reports acceptance.
  if (FileScript::Enabled()) {
    const QString queued = AskText(parent, "Expected firmware version", "", proposed);
    *expected = ParseRevisionText((queued.isEmpty() ? proposed : queued).trimmed().toStdString());
    return true;
  }
  TfmExpectedVersion ask(proposed, parent);
  // On cancel, expected is left untouched and false is returned, which the caller treats as a
  // cancelled upgrade.
  if (ask.exec() != QDialog::Accepted) return false;
  *expected = ask.Expected();
  *force = ask.cbForce->isChecked();
  return true;
}

void TfmExpectedVersion::btnOKClick() {
  const QString text = edExpected->text().trimmed();
  // Empty text is accepted as "do not compare". Non-empty text that does not parse keeps the
  // dialog open with focus back on the edit.
  if (!text.isEmpty() && !Expected()) {
    ShowMessage(this, "'" + text + "' is not a firmware version (for example 3.1.4).", "Error", MsgIcon::Error,
                MB_OK);
    edExpected->setFocus();
    return;
  }
  accept();
}

// ---- password check ----------------------------------------------------------

TfmCheckPassword::TfmCheckPassword(TIOProduct* product, QWidget* parent)
    : TBatchListDialog({"fmCheckPassword", "Check Password", "Password", BatchOp::Unlock, 200, 0,
                        "'Check Password' function has finished.", "Check Password"},
                       product, parent) {}

void TfmCheckPassword::Timer1Timer() {
  TBatchListDialog::Timer1Timer();
  // Starts the unlock run right after the shared timer step, with nothing to choose.
  StartRun(PlainJob());
}

// ---- firmware upgrade ----------------------------------------------------------

const char* const TfmUpgradeFirmware::kFilter = "Vexilon Q6200 Series file (*.q6p )|*.q6p";

TfmUpgradeFirmware::TfmUpgradeFirmware(TIOProduct* product, QWidget* parent)
    : TBatchListDialog({"fmUpgradeFirmware", "Upgrade Server", "Upgrade", BatchOp::Upgrade, 100, 0,
                        "'Upgrade' function has finished.", "Upgrade Firmware"},
                       product, parent) {}

void TfmUpgradeFirmware::Timer1Timer() {
  TBatchListDialog::Timer1Timer();
  FileChoice c;
  c.caption = "Open";
  c.filter = kFilter;
  c.defaultSuffix = "q6p";
  // The chooser calls canClose before closing, and that is where the chosen path is stored in
  // szFirmwarePath_.
  c.canClose = [this](const QString& p) { return OpenDialog_FWCanClose(p); };
  // An empty choice ends the dialog as cancelled without a run: Exit is enabled, the dialog is
  // marked finished and runFinished is emitted.
  if (ChooseFile(this, c).isEmpty()) {
    btnExit->setEnabled(true);
    ShowMessage(this, "'Upgrade' function was cancelled.", "Information", MsgIcon::Information, MB_OK);
    finished_ = true;
    emit runFinished();
    return;
  }
  UpgradeDeviceData();
}

bool TfmUpgradeFirmware::OpenDialog_FWCanClose(const QString& path) {
  // The path is stored before the existence check. Answering Yes returns false and keeps the
  // chooser open for another try.
  szFirmwarePath_ = path;
  if (QFileInfo::exists(path)) return true;
  // No: close anyway (the run then reports the file as incorrect).
  return ShowMessage(this, "The file does not exist. Do you want to check again?", "Warning",
                     MsgIcon::Warning, MB_YESNO) == MB_NO;
}

void TfmUpgradeFirmware::UpgradeDeviceData() {
  ORV_TRACE("TfmUpgradeFirmware::UpgradeDeviceData");
  auto image = std::make_shared<FirmwareImage>();
  const FirmwareCheck check = LoadFirmwareFile(szFirmwarePath_.toLocal8Bit().toStdString(), *image);
  // Any result other than Ok, including a missing file, ends here before any device is touched.
  if (check != FirmwareCheck::Ok) {
    BitBtn_Stop->setEnabled(false);
    ShowMessage(this, "'Upgrade' function  failed. The firmware file is incorrect.", "Error",
                MsgIcon::Error, MB_OK);
    EnterFinished();
    return;
  }
  // The revision the devices must run afterwards: proposed from the image.
  QString proposed;
  // A version is proposed only for an image of at least six bytes that starts with "DAC!". Bytes 4
  // and 5 are read low byte first, so 0x04, 0x03 gives 0x0304. Otherwise the proposal stays empty.
  if (image->image.size() >= 6 && std::memcmp(image->image.data(), "DAC!", 4) == 0)
    proposed = QString::fromStdString(RevisionText(static_cast<uint16_t>(image->image[4] | image->image[5] << 8)));
  std::optional<uint16_t> expected;
  bool force = false;
  // Cancelling the version question ends the dialog the same way as cancelling the file choice.
  if (!TfmExpectedVersion::Ask(this, proposed, &expected, &force)) {
    btnExit->setEnabled(true);
    ShowMessage(this, "'Upgrade' function was cancelled.", "Information", MsgIcon::Information, MB_OK);
    finished_ = true;
    emit runFinished();
    return;
  }
  // Worked out once from the image size, and used as the "of N" figure in OnProgress.
  blocksPerDevice_ = static_cast<int32_t>(TransferBlocks(static_cast<uint32_t>(image->image.size())));
  BatchJob job = PlainJob();
  job.verify.expectRevision = expected;
  job.verify.force = force;
  // The dialog takes its own reference before the pointer is moved into the job, so image_ is
  // never left empty.
  image_ = image;
  job.firmware = std::move(image);
  // The last selected device cannot be stopped.
  job.stopCloseCount = product_ ? product_->SelectedList.size() : 0;
  StartRun(std::move(job));
}

void TfmUpgradeFirmware::OnProgress(std::size_t index, int32_t blocks) {
  // Reports of zero blocks leave the row unchanged. For example, 5 of 40 shows as "sending 5 of 40
  // blocks".
  if (blocks > 0)
    ShowRowState(index, "sending " + QString::number(blocks) + " of " + QString::number(blocksPerDevice_) + " blocks");
}

// ---- export and import ----------------------------------------------------------

TfmExport::TfmExport(TIOProduct* product, QWidget* parent)
    : TBatchListDialog({"fmExport", "Export Server", "Export", BatchOp::Export, 200, 0,
                        "Export configuration completed.", "Export"},
                       product, parent) {}

bool TfmExport::SaveDialog_ExportCanClose(const QString& path) {
  // The path gets its .txt form before the check, so the overwrite question is about the file that
  // will actually be written. Answering No keeps the chooser open.
  szPath_ = QString::fromStdString(ExportWithTxtExtension(path.toStdString()));
  if (!QFileInfo::exists(szPath_)) return true;
  return ShowMessage(this, "The file already exists. Do you want to replace it?", "Warning", MsgIcon::Warning,
                     MB_YESNO) == MB_YES;
}

void TfmExport::Timer1Timer() {
  TBatchListDialog::Timer1Timer();
  // This path disables Stop, enables Exit, marks the dialog finished and emits runFinished, so no
  // run starts.
  auto cancelled = [this] {
    ShowMessage(this, "'Export' function was cancelled.", "Information", MsgIcon::Information, MB_OK);
    BitBtn_Stop->setEnabled(false);
    btnExit->setEnabled(true);
    finished_ = true;
    emit runFinished();
  };
  // A single device gets a Save As choice proposed from its model. Several devices get a folder,
  // and their file names are built later in ExportDeviceData.
  if (devices_.size() == 1) {
    FileChoice c;
    c.caption = "Save As";
    c.filter = "text file (*.txt)|*.txt";
    c.defaultSuffix = "txt";
    c.directory = QString::fromStdString(ExportSingleFileName(devices_[0].model));
    c.save = true;
    c.canClose = [this](const QString& p) { return SaveDialog_ExportCanClose(p); };
    if (ChooseFile(this, c).isEmpty()) return cancelled();
  } else {
    szPath_ = ChooseFolder(this, "Export file path");
    if (szPath_.isEmpty()) return cancelled();
    // Confirms the chosen folder and tells how the per-device files are named.
    ShowMessage(this, "the export file naming format is qx62xx_MAC address.txt.\n\nSave path: " + szPath_, "",
                MsgIcon::None, MB_OK);
  }
  ExportDeviceData();
}

void TfmExport::ExportDeviceData() {
  ORV_TRACE("TfmExport::ExportDeviceData");
  // Every row gets its path before the job starts. A single device writes exactly the chosen file,
  // while several devices each get a file in the folder built from model and MAC.
  for (BatchDevice& d : devices_) {
    d.exportPath = devices_.size() == 1
                       ? szPath_.toLocal8Bit().toStdString()
                       : ExportDevicePath(szPath_.toLocal8Bit().toStdString(), d.model, d.mac);
  }
  BatchJob job = PlainJob();
  job.exportTransfer = exportTransfer;
  StartRun(std::move(job));
}

void TfmExport::OnEnded(const BatchSummary& summary) {
  // An aborted summary is reported as a file that could not be opened, and the dialog finishes
  // without EnterFinished.
  if (summary.aborted) {
    // A file that cannot be made ends the run; the bar keeps its position.
    ShowMessage(this, "Open 'Export' file failed.", "Error", MsgIcon::Error, MB_OK);
    BitBtn_Stop->setEnabled(false);
    btnExit->setEnabled(true);
    btnSaveResults->setEnabled(summary_.ran > 0);
    finished_ = true;
    emit runFinished();
    return;
  }
  // A stopped run shows no message and goes straight to EnterFinished.
  if (!summary.stopped) {
    BitBtn_Stop->setEnabled(false);
    // Short-circuit evaluation reads results[0] only when there is exactly one device. That device
    // must have run and returned code 0 before the file is offered for opening.
    const bool oneGood = devices_.size() == 1 && summary.results[0].ran && summary.results[0].code == 0;
    if (oneGood) {
      if (ShowMessage(this, "Export configuration completed.\n\nDo you want to open the configuration text file?",
                      "Confirm", MsgIcon::Question, MB_YESNO) == MB_YES)
        OpenTextFile(QString::fromLocal8Bit(devices_[0].exportPath.c_str()));
    } else {
      ShowMessage(this, kind_.finishMessage, "Information", MsgIcon::Information, MB_OK);
    }
  }
  EnterFinished();
}

TfmImport::TfmImport(TIOProduct* product, QWidget* parent)
    : TBatchListDialog({"fmImport", "Import Server", "Import", BatchOp::Import, 200, 0,
                        "Import configuration completed.", "Import"},
                       product, parent) {}

// Follows the firmware chooser: the path is stored first, Yes keeps the chooser open, and No
// closes even when the file is missing, which LoadConfigFile then reports.
bool TfmImport::OpenDialog_ImportCanClose(const QString& path) {
  szPath_ = path;
  if (QFileInfo::exists(path)) return true;
  return ShowMessage(this, "The file does not exist. Do you want to check again?", "Warning", MsgIcon::Warning,
                     MB_YESNO) == MB_NO;
}

void TfmImport::Timer1Timer() {
  TBatchListDialog::Timer1Timer();
  FileChoice c;
  c.caption = "Open";
  c.filter = "text file (*.txt )|*.txt";
  c.canClose = [this](const QString& p) { return OpenDialog_ImportCanClose(p); };
  if (ChooseFile(this, c).isEmpty()) {
    btnExit->setEnabled(true);
    ShowMessage(this, "'Import' function was cancelled.", "Information", MsgIcon::Information, MB_OK);
    finished_ = true;
    emit runFinished();
    return;
  }
  bool update = false;
  // The network question is asked only when there are fewer than two devices, with No as the
  // default. With more devices, update stays false and the user is told so.
  if (devices_.size() < 2) {
    update = ShowMessage(this, "Do you want to update network settings (IP, Gateway, etc.), too?", "Confirm",
                         MsgIcon::Question, MB_YESNO | MB_DEFNO) == MB_YES;
  } else {
    ShowMessage(this, "The device network setting will not update.", "Information", MsgIcon::Information, MB_OK);
  }
  ImportDeviceData(update);
}

void TfmImport::ImportDeviceData(bool updateNetwork) {
  ORV_TRACE("TfmImport::ImportDeviceData");
  auto text = std::make_shared<std::vector<uint8_t>>();
  // Each failure below ends the dialog without a run: the error is shown, Stop is disabled, Exit
  // is enabled and runFinished is emitted.
  auto stopHere = [this](const QString& message) {
    ShowMessage(this, message, "Error", MsgIcon::Error, MB_OK);
    BitBtn_Stop->setEnabled(false);
    btnExit->setEnabled(true);
    finished_ = true;
    emit runFinished();
  };
  const ConfigLoad load = LoadConfigFile(szPath_.toLocal8Bit().toStdString(), *text);
  // Only these two statuses add their reason in brackets. Any other failure gets the plain
  // message.
  if (load == ConfigLoad::Empty || load == ConfigLoad::TooLongForDevice)
    return stopHere(QString("Open 'Import' file failed.\n(") + ConfigLoadText(load) + ")");
  if (load != ConfigLoad::Ok) return stopHere("Open 'Import' file failed.");
  // A missing model line only warns and does not stop the import.
  if (!ConfigHasModelType(*text))
    ShowMessage(this, "The file has no \"MOD_TYPE=\": the model cannot be checked.", "Warning", MsgIcon::Warning,
                MB_OK);
  // The first row's model decides for all rows; nothing is written on a mismatch.
  if (!devices_.empty() && !ConfigModelMatches(*text, devices_[0].model))
    return stopHere("Import file does not match the model type.");
  ApplyNetConfigRule(*text, updateNetwork);  // the file on disk stays as it is
  // text_ takes its reference before the pointer is moved into the job, so the loaded text stays
  // with the dialog as well as the run.
  text_ = text;
  BatchJob job = PlainJob();
  job.config = std::move(text);
  StartRun(std::move(job));
}

}  // namespace orv::ui
