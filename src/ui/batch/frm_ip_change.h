#pragma once
// The IP change grid: a new address per selected device, checked as it is
// entered; Submit sends the changed ones through the shared runner.
#include <QWidget>
#include <string>
#include <vector>

#include "batch/address_rules.h"
#include "ui/batch/frm_batch.h"
#include "host/routes.h"

class QLineEdit;
class QPushButton;

namespace orv::ui {

using orv::CheckIPAddress;
using orv::kNotADeviceAddress;
// The message of a CheckIPAddress code.
QString IPAddressMessage(int code);

// The grid's cell editor: a line edit with a "Set " button at its right end.
class TIPCellEditor : public QWidget {
  Q_OBJECT
 public:
  explicit TIPCellEditor(QWidget* parent);
  QLineEdit* edit;
  QPushButton* set;

 signals:
  // Enter in the line edit (taken here, so it never also presses the
  // dialog's default button).
  void enterPressed();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
};

class TfmIPChange : public TBatchListDialog {
  Q_OBJECT
 public:
  // nicIP: the host interface address, which no device may be given.
  TfmIPChange(TIOProduct* product, const std::string& nicIP, QWidget* parent = nullptr);

  QTableWidget* xgIP;          // the grid (lvVexil of the list dialogs)
  QPushButton* BitBtn_Sumit;
  QPushButton* btnFill;
  QPushButton* btnLoadPlan;

  // Validation of text entered in a row (the three entry points share it).
  // editor: the open cell editor, or null.
  void ValidateEntry(int row, const QString& text, TIPCellEditor* editor);
  void EditCellEditor1ElipsisClick(TIPCellEditor* editor);
  void EditCellEditor1AllowEndEditEvent(TIPCellEditor* editor);
  void xgIPSetEditText(int row, const QString& text);
  bool Marked(int row) const { return row >= 0 && row < static_cast<int>(marked_.size()) && marked_[row]; }

  void Timer1Timer() override {}

  // Addresses no device may have on this host (its own, its gateways, the
  // network and broadcast addresses of its subnets); tests replace it.
  ClaimedAddressFn ClaimedAddress = IsClaimedAddress;

 public slots:
  void BitBtn_SumitClick();
  void btnFillClick();
  // Fills the rows from a site's address plan, by MAC.
  void btnLoadPlanClick();
  void btnExitClick() override;

 protected:
  void OnEnded(const BatchSummary& summary) override;

 private:
  std::string szNicIP;
  void SetMark(int row, bool on);
  // The address another device found, or another row, already has or gets.
  bool AddressTaken(int row, const std::string& address) const;
  std::vector<bool> marked_;
};

}  // namespace orv::ui
