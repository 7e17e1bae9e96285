#pragma once
// The batch dialogs: one device operation over every selected device, one
// device after the other, with a result per device. The device loop is the
// shared runner (batch/batch_runner.h) on the thread of a BatchController;
// its reports reach the dialog as queued signals, so the window never blocks.
#include <QDialog>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "batch/batch_runner.h"
#include "inventory/io_product.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QLabel;
class QProgressBar;
class QSpinBox;
class QPushButton;
class QTableWidget;
class QTimer;

namespace orv::ui {

class BatchController;

// The log every batch dialog writes to.
OperationsLog& BatchDialogLog();

// The passwords devices accepted during this window session, by MAC; kept
// in memory only.
PasswordBook& SessionPasswords();

// "Device Password": the password of a device that refused the one sent.
// OK retries the device with it; Skip (or Esc) leaves the device failed.
class TfmDevicePassword : public QDialog {
  Q_OBJECT
 public:
  explicit TfmDevicePassword(const BatchDevice& device, QWidget* parent = nullptr);
  ~TfmDevicePassword() override;

  QLabel* lbDevice;
  QLineEdit* edPassword;
  QCheckBox* cbForOthers;
  QPushButton* btnOK;
  QPushButton* btnSkip;
};

class TBatchListDialog : public QDialog {
  Q_OBJECT
 public:
  struct Kind {
    const char* objectName;
    QString caption;       // "Restart Server"
    QString column;        // "Restart"
    BatchOp op;
    int timerMs;           // start timer interval
    int pauseMs;           // after each device
    QString finishMessage;
    QString stopName;      // 'Restart' in the stop message
  };
  TBatchListDialog(const Kind& kind, TIOProduct* product, QWidget* parent = nullptr);
  ~TBatchListDialog() override;

  void LoadDeviceList();
  bool Running() const { return running_; }
  bool Finished() const { return finished_; }
  const std::vector<BatchDevice>& Devices() const { return devices_; }
  const BatchSummary& Summary() const { return summary_; }

  // Test hooks: the device operation (empty: the module's command), the
  // clock of the pause after each device. The devices' entries go to the
  // product's record of device entries (none without one).
  std::function<int32_t(BatchDevice&, TProgressBar*)> deviceOperation;
  BatchClock* clock = nullptr;
  // The user's answer to the re-search question of the reset and IP change
  // dialogs at Exit; the window reads it once the dialog has closed.
  bool RescanRequested = false;
  DeviceRoutes* routes;

  QTableWidget* lvVexil;
  QProgressBar* PB_Speed;
  QPushButton* BitBtn_Stop;
  QPushButton* btnExit;
  QPushButton* btnSaveResults;
  QPushButton* btnRetryFailed;
  QCheckBox* cbVerify;            // see each device back after a command that restarts it
  QCheckBox* cbStopAfterFailure;  // no further device after the first failure
  QSpinBox* sbJobs;               // "Devices at once" ("Batch Jobs" setting)
  QTimer* Timer1;

  // Whether a device seen back by the verifying search changed the
  // inventory (revision, address): the window shows it without a new search.
  bool InventoryChanged() const { return inventoryChanged_; }

 signals:
  // The run has ended and the dialog is in its finished state.
  void runFinished();

 public slots:
  void FormActivate();
  virtual void Timer1Timer();
  void BitBtn_StopClick();
  virtual void btnExitClick();
  void btnSaveResultsClick();
  // Runs the same command again on the rows without a success.
  void btnRetryFailedClick();

 protected:
  // The dialog's operation with the product's interface and its pause.
  BatchJob PlainJob() const;
  // Starts the runner with the dialog's devices; a device that refuses the
  // passwords known for it makes the run ask with TfmDevicePassword.
  void StartRun(BatchJob job);
  // Shows TfmDevicePassword for the device (GUI thread).
  std::optional<SessionCredentials::Answer> AskPassword(const BatchDevice& device);
  // Runs job over some rows: runDevices[i] belongs to grid row rows[i].
  void StartRunOnRows(BatchJob job, std::vector<int> rows, std::vector<BatchDevice> runDevices);
  // The grid row of device `index` of the run under way.
  int RowOf(std::size_t index) const;
  // The device's result (and its Status tip) in its row.
  void ShowRowResult(std::size_t index, const BatchResult& result);
  // The verifying search saw a device: the inventory takes its revision and
  // address (GUI thread).
  void ApplySeen(const IONODE& node);
  // Enters the finished state: Stop off, bar full, Exit on.
  void EnterFinished();
  // The controller's report of the run's end: results into their rows.
  void OnRunEnded(const BatchSummary& summary);
  virtual void OnStarted(std::size_t index, bool last);
  virtual void OnProgress(std::size_t index, int32_t blocks);
  // The device's row says what it does now ("restarting 4", "verifying").
  void ShowRowState(std::size_t index, const QString& state);
  virtual void OnFinished(std::size_t index, const BatchResult& result);
  // The run has ended: its thread is done and summary_ holds its summary.
  virtual void OnEnded(const BatchSummary& summary);

  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void reject() override;

  Kind kind_;
  TIOProduct* product_;
  TIOObjList* list_;
  std::vector<BatchDevice> devices_;
  BatchSummary summary_;
  std::unique_ptr<BatchController> run_;
  bool running_ = false;
  bool finished_ = false;
  bool activated_ = false;
  bool leaving_ = false;  // btnExit pressed: the dialog may close
  std::unique_ptr<SessionCredentials> credentials_;
  std::atomic<bool> closing_{false};  // a question the worker waits for is dropped
  std::unique_ptr<DeviceWatcher> watcher_;
  std::atomic<bool> verifyOn_{true}, stopAfterFailure_{false};
  bool inventoryChanged_ = false;
  // Rows and runs: every row's device, the rows of the run under way, each
  // row's latest result, and whether a run included the row.
  std::vector<BatchDevice> rowDevices_;
  std::vector<int> runRows_;
  std::vector<BatchResult> rowResults_;
  std::vector<bool> rowTried_;
  BatchJob lastJob_;
  int32_t blocksPerDevice_ = 0;  // upgrade: the transfer steps of one device
};

class TfmRestart : public TBatchListDialog {
  Q_OBJECT
 public:
  explicit TfmRestart(TIOProduct* product, QWidget* parent = nullptr);
  void Timer1Timer() override;
  void RestartDeviceData();
};

class TfmReset : public TBatchListDialog {
  Q_OBJECT
 public:
  explicit TfmReset(TIOProduct* product, QWidget* parent = nullptr);
  void Timer1Timer() override;
  void ResetDeviceData();
  void btnExitClick() override;
};

// Asked before an upgrade runs: the revision the devices must run afterwards
// (empty: no comparison; proposed from the image), and whether devices that
// already run it get the image anyway.
class TfmExpectedVersion : public QDialog {
  Q_OBJECT
 public:
  TfmExpectedVersion(const QString& proposed, QWidget* parent = nullptr);
  // After OK: the revision (nullopt: none given).
  std::optional<uint16_t> Expected() const;
  // Asks; false when cancelled. While FileScript is on nothing is shown: the
  // answer is the next queued text if there is one, else the proposal.
  static bool Ask(QWidget* parent, const QString& proposed, std::optional<uint16_t>* expected, bool* force);

  QLineEdit* edExpected;
  QCheckBox* cbForce;
  QPushButton* btnOK;
  QPushButton* btnCancel;

 public slots:
  void btnOKClick();
};

// "Check Password": logs in to each selected device, asking for the
// passwords it refuses, so that a long run later does not stop to ask.
class TfmCheckPassword : public TBatchListDialog {
  Q_OBJECT
 public:
  explicit TfmCheckPassword(TIOProduct* product, QWidget* parent = nullptr);
  void Timer1Timer() override;
};

class TfmUpgradeFirmware : public TBatchListDialog {
  Q_OBJECT
 public:
  explicit TfmUpgradeFirmware(TIOProduct* product, QWidget* parent = nullptr);
  void Timer1Timer() override;
  // The open dialog's close-query rule: takes the path; a missing file asks
  // whether to choose again.
  bool OpenDialog_FWCanClose(const QString& path);
  void UpgradeDeviceData();
  QString FirmwarePath() const { return szFirmwarePath_; }
  // The image of the run (null before a file passed the checks).
  const FirmwareImage* Image() const { return image_.get(); }
  static const char* const kFilter;

 protected:
  void OnProgress(std::size_t index, int32_t blocks) override;

 private:
  QString szFirmwarePath_;
  std::shared_ptr<const FirmwareImage> image_;
};

class TfmExport : public TBatchListDialog {
  Q_OBJECT
 public:
  explicit TfmExport(TIOProduct* product, QWidget* parent = nullptr);
  void Timer1Timer() override;
  // The save dialog's close-query rule: ".txt" appended when the name has
  // none (exact case); an existing file asks to be replaced.
  bool SaveDialog_ExportCanClose(const QString& path);
  void ExportDeviceData();
  QString Path() const { return szPath_; }
  // Test hook: the device's part of each export (empty: the module's).
  std::function<int32_t(BatchDevice&, std::FILE*)> exportTransfer;

 protected:
  void OnEnded(const BatchSummary& summary) override;

 private:
  QString szPath_;
};

class TfmImport : public TBatchListDialog {
  Q_OBJECT
 public:
  explicit TfmImport(TIOProduct* product, QWidget* parent = nullptr);
  void Timer1Timer() override;
  bool OpenDialog_ImportCanClose(const QString& path);
  void ImportDeviceData(bool updateNetwork);
  // The text sent to the devices (after the network rule).
  const std::vector<uint8_t>* Text() const { return text_.get(); }

 private:
  QString szPath_;
  std::shared_ptr<const std::vector<uint8_t>> text_;
};

}  // namespace orv::ui
