/*
 * Builds the Change IP grid on top of the batch list dialog: one row per device, where only the
 * address cell can be edited, through a line edit with a Set button. Every way an address enters a
 * row goes through ValidateEntry: Set, Enter, leaving the editor, Fill Addresses and Load Plan.
 * ValidateEntry either takes the text or puts back the device's present address. It then marks the
 * row when its address differs from the present one, and enables Submit while any row is marked.
 * Submit asks for confirmation, locks the grid and the fill aids, and hands the marked rows with
 * their new addresses to the shared batch runner. OnEnded reports how the run ended.
 */
#include "ui/batch/frm_ip_change.h"

#include <arpa/inet.h>

#include <QFile>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QVBoxLayout>
#include <set>

#include "ui/batch/batch_controller.h"
#include "ui/common/ui_support.h"
#include "batch/plan.h"
#include "common/trace.h"
#include "discovery/ip_check.h"
#include "host/interfaces.h"
#include "host/routes.h"

namespace orv::ui {

// Turns a nonzero CheckIPAddress code into the refusal text shown in message boxes.
QString IPAddressMessage(int code) { return QString::fromStdString(IPAddressRefusal(code)); }

namespace {
// Grid column indices: the editable address, the per-device result, and the plan's extra column,
// which only exists once a plan with extra columns is loaded.
constexpr int kAddressColumn = 3;
constexpr int kResultColumn = 7;
constexpr int kPlanColumn = 8;  // shown once a plan is loaded


// Only the address column is edited, through the line edit with "Set ".
class AddressDelegate : public QStyledItemDelegate {
 public:
  explicit AddressDelegate(TfmIPChange* dialog) : QStyledItemDelegate(dialog), dialog_(dialog) {}
  // Each editor is wired to the dialog through lambdas that capture it, so validation always reads
  // the editor that fired. Set validates in place and leaves the editor open. Enter validates,
  // then commits (which reaches setModelData) and closes it.
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const override {
    auto* e = new TIPCellEditor(parent);
    QObject::connect(e->set, &QPushButton::clicked, dialog_, [this, e] { dialog_->EditCellEditor1ElipsisClick(e); });
    QObject::connect(e, &TIPCellEditor::enterPressed, dialog_, [this, e] {
      dialog_->EditCellEditor1AllowEndEditEvent(e);
      emit const_cast<AddressDelegate*>(this)->commitData(e);
      emit const_cast<AddressDelegate*>(this)->closeEditor(e);
    });
    return e;
  }
  void setEditorData(QWidget* editor, const QModelIndex& index) const override {
    static_cast<TIPCellEditor*>(editor)->edit->setText(index.data().toString());
  }
  // Committing goes through xgIPSetEditText, which skips a second validation once Enter has
  // already settled a refused entry back to the present address.
  void setModelData(QWidget* editor, QAbstractItemModel*, const QModelIndex& index) const override {
    dialog_->xgIPSetEditText(index.row(), static_cast<TIPCellEditor*>(editor)->edit->text());
  }
  // The rect grows 40 pixels to the right, into the next column, to make room for the Set button,
  // and 2 pixels above and below.
  void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option, const QModelIndex&) const override {
    editor->setGeometry(option.rect.adjusted(0, -2, 40, 2));
  }

 private:
  TfmIPChange* dialog_;
};
}  // namespace

// The line edit is the focus proxy, so opening the editor puts the caret in the text. Set never
// takes focus, so clicking it leaves the caret where it was.
TIPCellEditor::TIPCellEditor(QWidget* parent) : QWidget(parent) {
  setObjectName("EditCellEditor1");
  setAutoFillBackground(true);
  auto* l = new QHBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(0);
  edit = new QLineEdit(this);
  edit->setMaxLength(64);
  SetAccessible(edit, "IP Address");
  set = new QPushButton("Set ", this);
  set->setObjectName("btnSet");
  set->setAutoDefault(false);
  set->setFocusPolicy(Qt::NoFocus);
  SetAccessible(set, "Set");
  l->addWidget(edit, 1);
  l->addWidget(set);
  setFocusProxy(edit);
  edit->installEventFilter(this);
}

// Only Return and Enter in the line edit are consumed; every other key, and every other watched
// object, falls through to the base filter.
bool TIPCellEditor::eventFilter(QObject* watched, QEvent* event) {
  if (watched == edit && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      emit enterPressed();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

TfmIPChange::TfmIPChange(TIOProduct* product, const std::string& nicIP, QWidget* parent)
    : TBatchListDialog({"fmIPChange", "Change IP Address", "Change IP", BatchOp::SetIp, 0, 0,
                        "Change IP address has finished.\n\nYou need to search for the device again.", "IP Change"},
                       product, parent),
      szNicIP(nicIP) {
  // The grid is the base dialog's list widget. The loop below needs an item in every cell. It
  // clears the editable flag everywhere except the address column, so the edit triggers can only
  // open the address delegate.
  xgIP = lvVexil;
  xgIP->setObjectName("xgIP");
  SetAccessible(xgIP, "Change IP Address devices");
  xgIP->setSelectionMode(QAbstractItemView::SingleSelection);
  xgIP->setSelectionBehavior(QAbstractItemView::SelectItems);
  // Besides double-click and the platform edit key, any key typed on a selected address cell, or a
  // click on an already selected one, opens the editor.
  xgIP->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                        QAbstractItemView::AnyKeyPressed | QAbstractItemView::SelectedClicked);
  xgIP->setItemDelegateForColumn(kAddressColumn, new AddressDelegate(this));
  xgIP->setColumnWidth(kAddressColumn, 150);
  QFont bold = xgIP->font();
  bold.setBold(true);
  for (int r = 0; r < xgIP->rowCount(); ++r) {
    for (int c = 0; c < xgIP->columnCount(); ++c) {
      QTableWidgetItem* it = xgIP->item(r, c);
      if (c != kAddressColumn) it->setFlags(it->flags() & ~Qt::ItemIsEditable);
      if (c == kAddressColumn || c == kResultColumn) it->setForeground(Qt::red);
      if (c == kAddressColumn) it->setFont(bold);
      if (c == 2) it->setForeground(Qt::blue);
    }
  }
  // One mark per row, all clear at first. marked_ must stay the same length as the grid, since
  // Marked and SetMark index it by row.
  marked_.assign(static_cast<std::size_t>(xgIP->rowCount()), false);

  // Submit (the default button) and the fill aid beside the others.
  BitBtn_Sumit = new QPushButton(style()->standardIcon(QStyle::SP_DialogApplyButton), "Submit", this);
  BitBtn_Sumit->setObjectName("BitBtn_Sumit");
  BitBtn_Sumit->setEnabled(false);
  // As the default button, Submit is pressed by Enter anywhere outside the cell editor. It starts
  // disabled until some row is marked.
  BitBtn_Sumit->setDefault(true);
  SetAccessible(BitBtn_Sumit, "Submit");
  connect(BitBtn_Sumit, &QPushButton::clicked, this, &TfmIPChange::BitBtn_SumitClick);
  btnFill = new QPushButton("Fill Addresses...", this);
  btnFill->setObjectName("btnFill");
  btnFill->setAutoDefault(false);
  SetAccessible(btnFill, "Fill Addresses...");
  connect(btnFill, &QPushButton::clicked, this, &TfmIPChange::btnFillClick);
  btnLoadPlan = new QPushButton("Load Plan...", this);
  btnLoadPlan->setObjectName("btnLoadPlan");
  btnLoadPlan->setAutoDefault(false);
  SetAccessible(btnLoadPlan, "Load Plan...");
  connect(btnLoadPlan, &QPushButton::clicked, this, &TfmIPChange::btnLoadPlanClick);
  // The buttons go into the dialog's last layout item when that is a horizontal row: Fill and Load
  // Plan after its first widget, Submit before its last two. If the last item is not such a row,
  // the three buttons are placed in no layout.
  if (auto* row = qobject_cast<QHBoxLayout*>(layout()->itemAt(layout()->count() - 1)->layout())) {
    row->insertWidget(1, btnFill);
    row->insertWidget(2, btnLoadPlan);
    row->insertWidget(row->count() - 2, BitBtn_Sumit);
  }
  // Stop is enabled only from Submit onwards; Exit stays usable until then.
  BitBtn_Stop->setEnabled(false);
  btnExit->setEnabled(true);
}

// An address counts as taken when a found module with another MAC already uses it as its
// connection, or when another marked row is set to it. Unmarked rows keep their present address,
// so they only count through the found list. Rows are matched to devices_ by index.
bool TfmIPChange::AddressTaken(int row, const std::string& address) const {
  const std::string& mac = devices_[static_cast<std::size_t>(row)].mac;
  if (list_) {
    for (TIOObject* o : *list_) {
      if (!o || o->nIOType != IOTYPE_MODULE) continue;
      auto* m = static_cast<TIOMod*>(o);
      if (m->szMacAddress != mac && m->szConnection == address) return true;
    }
  }
  for (int r = 0; r < xgIP->rowCount(); ++r)
    if (r != row && Marked(r) && xgIP->item(r, kAddressColumn)->text().toStdString() == address) return true;
  return false;
}

// Column 0 shows the 1-based row number, with an asterisk in front while the row is marked: row 2
// marked reads "*3".
void TfmIPChange::SetMark(int row, bool on) {
  marked_[static_cast<std::size_t>(row)] = on;
  xgIP->item(row, 0)->setText((on ? "*" : "") + QString::number(row + 1));
}

// The checks run in order and the first refusal wins: the syntax code, then the host's own
// address, then, only for an address that differs from the present one, device range, use by
// another device and the claimed-address rule. Entering the present address skips those last three
// checks and unmarks the row. Out-of-range rows and a disabled grid (after Submit) are ignored.
void TfmIPChange::ValidateEntry(int row, const QString& text, TIPCellEditor* editor) {
  ORV_TRACE("TfmIPChange::ValidateEntry");
  if (row < 0 || row >= xgIP->rowCount() || !xgIP->isEnabled()) return;
  const std::string t = text.toLocal8Bit().toStdString();
  const std::string& present = devices_[static_cast<std::size_t>(row)].ip;
  QString refusal;
  if (const int code = CheckIPAddress(t); code != 0) {
    refusal = IPAddressMessage(code);
  } else if (t == szNicIP) {
    refusal = "The IP address is the same as the host's IP address.\n\nPlease use a different address.";
  } else if (t != present) {
    // The parsed value goes through htonl, so IsDeviceAddress and ClaimedAddress are both given
    // the address in network byte order.
    const std::optional<uint32_t> a = ParseIPText(t);
    std::string why;
    if (!a || !IsDeviceAddress(htonl(*a))) refusal = "The IP address cannot be given to a device.";
    else if (AddressTaken(row, t)) refusal = "The IP address is already used by another device.";
    else if (ClaimedAddress && ClaimedAddress(htonl(*a), &why))
      refusal = "The IP address cannot be given to a device: " + QString::fromStdString(why) + ".";
  }
  QString taken = text;
  if (!refusal.isEmpty()) {
    // The present address goes back into the editor and the cell, and the
    // row is judged on it: a mark it carried goes.
    if (editor) editor->edit->setText(DeviceText(present));
    taken = DeviceText(present);
  }
  xgIP->item(row, kAddressColumn)->setText(taken);
  // The mark is recomputed from the cell's final text, so typing the present address back clears a
  // mark.
  SetMark(row, taken.toLocal8Bit().toStdString() != present);
  // Submit is enabled while any row is marked, and keyboard focus moves to Submit or to Exit to
  // match.
  bool any = false;
  for (bool m : marked_) any = any || m;
  BitBtn_Sumit->setEnabled(any);
  if (any) BitBtn_Sumit->setFocus();
  else btnExit->setFocus();
  // The message comes last, after cell, mark and buttons are settled, so the grid already shows
  // the restored address while the box is open.
  if (!refusal.isEmpty()) ShowMessage(this, refusal, "Error", MsgIcon::Error, MB_OK);
}

void TfmIPChange::EditCellEditor1ElipsisClick(TIPCellEditor* editor) {
  // Both editor callbacks validate against the grid's current row, which is the row whose cell
  // editor is open.
  ValidateEntry(xgIP->currentRow(), editor->edit->text(), editor);
}

void TfmIPChange::EditCellEditor1AllowEndEditEvent(TIPCellEditor* editor) {
  ValidateEntry(xgIP->currentRow(), editor->edit->text(), editor);
}

void TfmIPChange::xgIPSetEditText(int row, const QString& text) {
  // Leaving the editor after a refusal takes the present address, quietly.
  const QString cell = xgIP->item(row, kAddressColumn)->text();
  // Validation is skipped only when nothing would change: the committed text already fills the
  // cell, the row is unmarked, and the text equals the present address. Any other commit,
  // including an accepted marked entry, is validated again.
  if (text == cell && !Marked(row) && text.toStdString() == devices_[static_cast<std::size_t>(row)].ip) return;
  ValidateEntry(row, text, nullptr);
}

// Asks for a starting address, proposing row 0's address, and checks it as ValidateEntry would. It
// then walks the rows in grid order, giving each the next acceptable address. An empty reply,
// whether cancelled or blank, does nothing.
void TfmIPChange::btnFillClick() {
  if (xgIP->rowCount() == 0 || !xgIP->isEnabled()) return;
  const QString first = AskText(this, "Fill Addresses", "First address for the rows, in grid order:",
                                xgIP->item(0, kAddressColumn)->text());
  if (first.isEmpty()) return;
  const std::string f = first.trimmed().toStdString();
  if (const int code = CheckIPAddress(f); code != 0) {
    ShowMessage(this, IPAddressMessage(code), "Error", MsgIcon::Error, MB_OK);
    return;
  }
  const std::optional<uint32_t> a = ParseIPText(f);
  if (!a || !IsDeviceAddress(htonl(*a))) {
    ShowMessage(this, "The IP address cannot be given to a device.", "Error", MsgIcon::Error, MB_OK);
    return;
  }
  uint32_t next = *a;
  for (int r = 0; r < xgIP->rowCount(); ++r) {
    // Skip the host, addresses in use and addresses no device may have;
    // bounded so a crowded range cannot spin.
    for (int tries = 0; tries < 65536; ++tries, ++next) {
      const std::string t = IPToText(htonl(next));
      const bool ok = CheckIPAddress(t) == 0 && t != szNicIP && IsDeviceAddress(htonl(next)) &&
                      !AddressTaken(r, t) && !(ClaimedAddress && ClaimedAddress(htonl(next), nullptr));
      if (!ok) continue;
      // Each address is applied through ValidateEntry, so the row is marked unless it got its
      // present address, and AddressTaken then keeps later rows off it. If all 65536 tries fail,
      // the row is left unchanged and next has moved 65536 addresses on.
      ValidateEntry(r, DeviceText(t), nullptr);
      ++next;
      break;
    }
  }
}

// Reads a CSV plan keyed by MAC and checks it against the found modules and the claimed-address
// rule. Only when it has no problems does it fill every row: from the plan where the row's MAC
// appears, otherwise back to its present address. Plan MACs with no row are reported afterwards.
void TfmIPChange::btnLoadPlanClick() {
  ORV_TRACE("TfmIPChange::btnLoadPlanClick");
  if (xgIP->rowCount() == 0 || !xgIP->isEnabled()) return;
  FileChoice c;
  c.caption = "Load Plan";
  c.filter = "Address plan (*.csv)|*.csv";
  c.defaultSuffix = "csv";
  const QString path = ChooseFile(this, c);
  if (path.isEmpty()) return;
  AddressPlan plan;
  std::vector<std::string> problems;
  if (ReadPlanFile(QFile::encodeName(path).toStdString(), &plan, &problems)) {
    std::vector<std::pair<std::string, std::string>> found;
    if (list_) {
      for (TIOObject* o : *list_)
        if (o && o->nIOType == IOTYPE_MODULE)
          found.emplace_back(static_cast<TIOMod*>(o)->szConnection, static_cast<TIOMod*>(o)->szMacAddress);
    }
    // After a successful read, the read problems are replaced by the conflicts between the plan
    // and the found modules' (connection, MAC) pairs.
    problems = PlanConflicts(plan, found, ClaimedAddress);
  }
  if (!problems.empty()) {
    // Nothing is filled from a plan with a problem; the first ones are named.
    QString text = "The plan cannot be used:\n";
    // At most 15 problems are listed: with 18, the text shows 15 lines followed by "... and 3
    // more".
    for (std::size_t i = 0; i < problems.size() && i < 15; ++i) text += "\n" + DeviceText(problems[i]);
    if (problems.size() > 15) text += "\n... and " + QString::number(problems.size() - 15) + " more";
    ShowMessage(this, text, "Error", MsgIcon::Error, MB_OK);
    return;
  }
  // The plan's "name" column (or its first other one) beside the rows.
  std::size_t shown = 0;
  // The last extra column named "name", in any letter case, wins; with no such column, the first
  // extra column is shown.
  for (std::size_t i = 0; i < plan.extraColumns.size(); ++i)
    if (QString::fromStdString(plan.extraColumns[i]).compare("name", Qt::CaseInsensitive) == 0) shown = i;
  if (!plan.extraColumns.empty()) {
    // The plan column is added once, and its header is replaced on each later load. Row cells are
    // rewritten on every load, empty when a row has no plan line or too few values.
    if (xgIP->columnCount() < kPlanColumn + 1) xgIP->setColumnCount(kPlanColumn + 1);
    xgIP->setHorizontalHeaderItem(kPlanColumn, new QTableWidgetItem(DeviceText(plan.extraColumns[shown])));
    xgIP->setColumnWidth(kResultColumn, 220);  // no longer the last, stretched column
  }
  std::set<std::string> inDialog;
  for (int r = 0; r < xgIP->rowCount(); ++r) {
    const BatchDevice& d = devices_[static_cast<std::size_t>(r)];
    inDialog.insert(d.mac);
    const PlanRow* p = plan.Find(d.mac);
    if (xgIP->columnCount() > kPlanColumn) {
      auto* item = new QTableWidgetItem(p && shown < p->extra.size() ? DeviceText(p->extra[shown]) : QString());
      item->setFlags(item->flags() & ~Qt::ItemIsEditable);
      xgIP->setItem(r, kPlanColumn, item);
    }
    // Rows without a plan line keep their address, unmarked.
    ValidateEntry(r, DeviceText(p ? p->address : d.ip), nullptr);
  }
  QStringList missing;
  for (const PlanRow& p : plan.rows)
    if (!inDialog.count(p.mac)) missing << QString::fromStdString(p.mac);
  if (!missing.isEmpty()) {
    // Up to 10 MACs are listed, followed by ", ..."; the count in the message is always the full
    // number.
    const QString listed = missing.size() > 10 ? QStringList(missing.mid(0, 10)).join(", ") + ", ..." : missing.join(", ");
    ShowMessage(this,
                QString::number(missing.size()) +
                    (missing.size() == 1 ? " device of the plan was" : " devices of the plan were") +
                    " not selected or not found: " + listed,
                "Information", MsgIcon::Information, MB_OK);
  }
}

void TfmIPChange::BitBtn_SumitClick() {
  ORV_TRACE("TfmIPChange::BitBtn_SumitClick");
  // Buttons switch to the running state before the question. Any answer but Yes, including closing
  // the box, puts them back and leaves marks and addresses as they were.
  BitBtn_Sumit->setEnabled(false);
  BitBtn_Stop->setEnabled(true);
  // repaint draws the enabled Stop at once, before the modal question blocks.
  BitBtn_Stop->repaint();
  btnExit->setEnabled(false);
  // A typo that would strand a device outside the host's subnet is named.
  std::vector<std::string> addresses;
  for (int r = 0; r < xgIP->rowCount(); ++r)
    if (Marked(r)) addresses.push_back(xgIP->item(r, kAddressColumn)->text().toStdString());
  const std::string outside = OutsideSubnetWarning(szNicIP, addresses);
  const QString question = (outside.empty() ? QString() : QString::fromStdString(outside) + ".\n\n") +
                           "Do you want to change the IP? Click No to discard change.";
  if (ShowMessage(this, question, "Confirm", MsgIcon::Question, MB_YESNO) != MB_YES) {
    BitBtn_Stop->setEnabled(false);
    btnExit->setEnabled(true);
    BitBtn_Sumit->setEnabled(true);
    return;
  }
  // After Yes, the grid and both fill aids are disabled. ValidateEntry ignores a disabled grid, so
  // nothing can alter the addresses during the run.
  xgIP->setEnabled(false);
  btnFill->setEnabled(false);
  btnLoadPlan->setEnabled(false);
  std::vector<BatchDevice> run;
  std::vector<int> rows;
  for (int r = 0; r < xgIP->rowCount(); ++r) {
    if (!Marked(r)) continue;
    // The new address is stored in the row's rowDevices_ entry and a copy of it is pushed into
    // run. rows holds the grid row of each run entry, in the same order.
    BatchDevice& d = rowDevices_[static_cast<std::size_t>(r)];
    d.newAddress = xgIP->item(r, kAddressColumn)->text().toLocal8Bit().toStdString();
    run.push_back(d);
    rows.push_back(r);
  }
  // Progress counts from 0 up to the number of marked rows.
  PB_Speed->setMaximum(static_cast<int>(run.size()));
  PB_Speed->setValue(0);
  BatchJob job = PlainJob();
  job.stopCloseCount = static_cast<std::size_t>(-1);  // Stop stays available to the end
  StartRunOnRows(std::move(job), std::move(rows), std::move(run));
}

void TfmIPChange::OnEnded(const BatchSummary&) {
  // The stopped or finished message is chosen by whether Stop was requested on the run, whatever
  // the summary holds.
  if (run_->Stop().Requested())
    ShowMessage(this, "Change IP address has stopped.\n\nYou need to search for the device again.", "Warning",
                MsgIcon::Warning, MB_OK);
  else
    ShowMessage(this, kind_.finishMessage, "Information", MsgIcon::Information, MB_OK);
  EnterFinished();  // the grid and Submit stay disabled: one submit per opening
}

void TfmIPChange::btnExitClick() {
  // The Yes/No answer is stored in RescanRequested before the base class closes the dialog.
  RescanRequested = ShowMessage(this, "Do you want to initiate a new search for the device now?", "Information",
                                MsgIcon::Information, MB_YESNO) == MB_YES;
  TBatchListDialog::btnExitClick();
}

}  // namespace orv::ui
