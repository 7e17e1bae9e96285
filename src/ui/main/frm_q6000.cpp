/*
 * Shows the product's devices as an eight-column table whose selection follows MAC addresses
 * across refills. OnAddIO and btnRefreshClick build rows from the object list's module entries.
 * Fill writes them, sorted or not, with a row number and band colours, and SelectMacs then
 * restores the selection and focus mark on the same devices. Each reported selection change copies
 * the selected MACs into the product's SelectedList and emits SelectionChanged. Header clicks
 * re-sort the rows already shown, and the event filter turns menu keys, F5 and clicks below the
 * rows into signals.
 */
#include "ui/main/frm_q6000.h"

#include <QFontDatabase>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QStackedLayout>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/main/frm_main.h"
#include "ui/common/ui_support.h"
#include "common/trace.h"
#include "inventory/name_tables.h"

namespace orv::ui {

namespace {
// A cell of the list. Its text is the one value it stores; its alignment and
// band colour are two small fields unless set otherwise, so that ten
// thousand devices cost one stored value per cell rather than three.
class ListCell : public QTableWidgetItem {
 public:
  ListCell(const QString& text, bool centered, const QColor& band)
      : QTableWidgetItem(text), centered_(centered), band_(band.rgb()) {}
  QVariant data(int role) const override {
    // A role set explicitly on the cell wins; only unset alignment and background fall back to the
    // two stored fields.
    QVariant set = QTableWidgetItem::data(role);
    if (set.isValid()) return set;
    if (role == Qt::TextAlignmentRole)
      return static_cast<int>(centered_ ? Qt::AlignCenter : (Qt::AlignLeft | Qt::AlignVCenter));
    if (role == Qt::BackgroundRole) return QBrush(QColor(band_));
    return set;
  }

 private:
  bool centered_;
  QRgb band_;
};
}  // namespace

const QColor TfmQ6000::kWhite(255, 255, 255);
// A light band that cannot be taken for the selection's colour.
const QColor TfmQ6000::kSkyBlue(236, 242, 250);

namespace {
// Column 0 holds the row number, column 2 the model that OnAddIO sorts by, and column 4 the MAC
// that identifies a device across refills.
constexpr int kColumns = 8;
const char* const kHeadings[kColumns] = {"#",           "Server Name", "Model",   "IP Address",
                                         "MAC Address", "Subnet Mask", "Gateway", "Firmware Ver."};


// Letters a-z fold to upper case; everything else compares by byte value.
int CompareText(const QByteArray& a, const QByteArray& b) {
  // Compares up to the shorter length; if those bytes match, the shorter text sorts first. For
  // example, "ab" against "AB" gives 0, and "Ab" against "AbC" gives -1.
  const int n = std::min(a.size(), b.size());
  for (int i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    // Only ASCII a-z fold, so "a" compares as 0x41 and sorts before "_" (0x5F). Other bytes of the
    // local encoding compare raw.
    if (x >= 'a' && x <= 'z') x -= 'a' - 'A';
    if (y >= 'a' && y <= 'z') y -= 'a' - 'A';
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}
}  // namespace

// Long by choice: the panel's controls as one flat list, in the order the
// panel shows them.
TfmQ6000::TfmQ6000(QWidget* owner, TScoutix* product, const QPixmap& banner)
    : QFrame(owner), banner_(banner), product_(product) {
  ORV_TRACE("TfmQ6000::TfmQ6000");
  setObjectName("fmQ6000");
  // With a null product, the panel runs without touching either field.
  if (product_) {
    product_->SelectedList.clear();
    product_->szHostIP = "255.255.255.255";
  }

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  PanelCaption = new QFrame(this);
  PanelCaption->setObjectName("PanelCaption");
  PanelCaption->setFixedHeight(48);
  auto* stack = new QStackedLayout(PanelCaption);
  // StackAll shows both labels at once. Label16 is raised above the banner and lets mouse events
  // through to it.
  stack->setStackingMode(QStackedLayout::StackAll);
  Label16 = new QLabel("Orvistar", PanelCaption);
  Label16->setObjectName("Label16");
  Label16->setTextFormat(Qt::PlainText);
  QFont big = Label16->font();
  big.setBold(true);
  big.setPointSize(18);
  Label16->setFont(big);
  Label16->setStyleSheet("color: blue; background: transparent; padding-left: 8px;");
  Label16->setAttribute(Qt::WA_TransparentForMouseEvents);
  Image1 = new QLabel(PanelCaption);
  Image1->setObjectName("Image1");
  Image1->setScaledContents(true);
  // The banner stretches to the caption bar; its own width sets no minimum.
  Image1->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  Image1->setToolTip("Enter Edit Mode");
  stack->addWidget(Label16);
  stack->addWidget(Image1);
  Label16->raise();
  layout->addWidget(PanelCaption);

  GroupBox1 = new QGroupBox(this);
  GroupBox1->setObjectName("GroupBox1");
  auto* gl = new QVBoxLayout(GroupBox1);
  gl->setContentsMargins(2, 2, 2, 2);
  lvVexil = new QTableWidget(0, kColumns, GroupBox1);
  lvVexil->setObjectName("lvVexil");
  QStringList headings;
  for (const char* h : kHeadings) headings << h;
  lvVexil->setHorizontalHeaderLabels(headings);
  lvVexil->verticalHeader()->hide();
  lvVexil->setShowGrid(true);
  lvVexil->setSelectionBehavior(QAbstractItemView::SelectRows);
  // Devices are chosen for the batch commands here: click, Ctrl-click,
  // Shift-click, Ctrl+A, Shift+arrows.
  lvVexil->setSelectionMode(QAbstractItemView::ExtendedSelection);
  lvVexil->setContextMenuPolicy(Qt::CustomContextMenu);
  SetAccessible(lvVexil, "Device list");
  lvVexil->setEditTriggers(QAbstractItemView::NoEditTriggers);
  lvVexil->setWordWrap(false);
  // The desktop's proportional font (Qt 6.4 has no way to ask for tabular
  // digits).
  // Tab leaves the list instead of walking its cells (which would also
  // shrink a selection to one row).
  lvVexil->setTabKeyNavigation(false);
  lvVexil->horizontalHeader()->setSectionsClickable(true);
  lvVexil->horizontalHeader()->setSortIndicatorShown(true);
  lvVexil->horizontalHeader()->setHighlightSections(false);
  lvVexil->horizontalHeader()->setStretchLastSection(true);
  const int widths[kColumns] = {40, 140, 190, 120, 150, 120, 120, 100};
  for (int c = 0; c < kColumns; ++c) lvVexil->setColumnWidth(c, widths[c]);
  // Each row is the font's height plus 6 px.
  lvVexil->verticalHeader()->setDefaultSectionSize(lvVexil->fontMetrics().height() + 6);
  lvVexil->installEventFilter(this);
  lvVexil->viewport()->installEventFilter(this);
  // A second click on the sort column reverses the order.
  connect(lvVexil->horizontalHeader(), &QHeaderView::sectionClicked, this, [this](int column) {
    // A new column starts ascending and a repeat click flips the direction. For example, clicks on
    // Model, Model, Name give ascending, descending, ascending. Column 0 changes nothing here, and
    // lvVexilColumnClick ignores it.
    if (column > 0 && column < kColumns) descending_ = column == nSortColumn_ ? !descending_ : false;
    lvVexilColumnClick(column);
  });
  connect(lvVexil, &QTableWidget::itemSelectionChanged, this, &TfmQ6000::lvVexilSelectItem);
  connect(lvVexil, &QTableWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
    // A right-click on a row outside the selection selects that row alone.
    const QModelIndex at = lvVexil->indexAt(pos);
    // Right-clicking a row that is already selected keeps the whole selection for the menu.
    if (at.isValid() && !lvVexil->selectionModel()->isRowSelected(at.row(), QModelIndex())) {
      lvVexil->selectionModel()->setCurrentIndex(at, QItemSelectionModel::ClearAndSelect |
                                                         QItemSelectionModel::Rows);
    }
    // Also emitted over empty space, where the menu acts on the current SelectedList.
    emit DeviceMenuRequested(lvVexil->viewport()->mapToGlobal(pos));
  });
  gl->addWidget(lvVexil);
  layout->addWidget(GroupBox1, 1);

  Panel1 = new QFrame(this);
  Panel1->setObjectName("Panel1");
  Panel1->setStyleSheet("#Panel1 { background: silver; }");
  auto* pl = new QHBoxLayout(Panel1);
  pl->setContentsMargins(4, 2, 4, 2);
  btnRefresh = new QPushButton("Refresh", Panel1);
  btnRefresh->setObjectName("btnRefresh");
  btnRefresh->hide();
  connect(btnRefresh, &QPushButton::clicked, this, &TfmQ6000::btnRefreshClick);
  pl->addWidget(btnRefresh);
  pl->addStretch();
  Panel1->setFixedHeight(8);
  layout->addWidget(Panel1);
}

TfmQ6000::~TfmQ6000() = default;

// If parent is not a QWidget, dynamic_cast gives null and the panel is left without a parent.
void TfmQ6000::AttachTo(TViewParent* parent) { setParent(dynamic_cast<QWidget*>(parent)); }

void TfmQ6000::FillParent() {
  // The panel is added to the parent's layout only when the parent has one.
  if (QWidget* p = parentWidget(); p && p->layout()) p->layout()->addWidget(this);
}

void TfmQ6000::OnInit() {
  // With a null banner, the caption shows only the text.
  if (!banner_.isNull()) Image1->setPixmap(banner_);
}

void TfmQ6000::OnAddIO(TIOObjList* list) {
  list_ = list;
  // The refill and the sort by model in one pass.
  nSortColumn_ = 2;
  lvVexil->horizontalHeader()->setSortIndicator(2, descending_ ? Qt::DescendingOrder : Qt::AscendingOrder);
  // The selection and focus are captured by MAC before the rows are replaced, because Fill
  // discards every item.
  const QStringList keep = SelectedMacs();
  const QString current = CurrentMac();
  std::vector<QStringList> rows = InventoryRows();
  Fill(rows, true);
  SelectMacs(keep, current);
}

std::vector<QStringList> TfmQ6000::InventoryRows() const {
  std::vector<QStringList> rows;
  if (!list_) return rows;
  rows.reserve(list_->size());
  for (TIOObject* o : *list_) {
    // Null entries and non-modules are skipped. The model text is empty when nModuleID is not a
    // valid index into NAME_MOD.
    if (!o || o->nIOType != IOTYPE_MODULE) continue;
    auto* m = static_cast<TIOMod*>(o);
    const std::string model = IsValidModelIndex(m->nModuleID) ? NAME_MOD[m->nModuleID] : std::string();
    // Column 0 is left empty; Fill writes the row number after ordering.
    rows.push_back({QString(), DeviceText(m->szServerName), DeviceText(model), DeviceText(m->szConnection),
                    DeviceText(m->szMacAddress), DeviceText(m->szSubnetMask), DeviceText(m->szGateway),
                    DeviceText(m->szFirmwareVersion)});
  }
  return rows;
}

void TfmQ6000::Fill(std::vector<QStringList>& rows, bool sorted) {
  if (sorted) {
    // stable_sort keeps equal keys in list order. Descending reverses the ascending result, so
    // equal keys then appear in reverse list order.
    std::stable_sort(rows.begin(), rows.end(),
                     [this](const QStringList& a, const QStringList& b) { return lvVexilCompare(a, b); });
    if (descending_) std::reverse(rows.begin(), rows.end());
  }
  const int n = static_cast<int>(rows.size());
  // With updates and signals off, dropping the old items reports no selection change; SelectMacs
  // reports the restored selection once.
  lvVexil->setUpdatesEnabled(false);
  lvVexil->blockSignals(true);
  // Setting the count to 0 first drops every old item before the new rows are made.
  lvVexil->setRowCount(0);
  lvVexil->setRowCount(n);
  QColor above = kWhite;
  for (int r = 0; r < n; ++r) {
    QStringList& cells = rows[static_cast<std::size_t>(r)];
    cells[0] = QString::number(r + 1);
    // The first row is white, and each later row compares its sort-column text with the row above.
    // For example, sorted by Model, "NX-10", "NX-10", "NX-20" give white, white, sky blue.
    const QColor band = r == 0 ? kWhite
                               : BandOf(cells[std::clamp(nSortColumn_, 0, kColumns - 1)],
                                        rows[static_cast<std::size_t>(r - 1)][std::clamp(nSortColumn_, 0, kColumns - 1)],
                                        above);
    // Eight new cells per row; the table owns each one.
    for (int c = 0; c < kColumns; ++c) lvVexil->setItem(r, c, new ListCell(cells[c], c == 2 || c == 4, band));
    above = band;
  }
  lvVexil->blockSignals(false);
  lvVexil->setUpdatesEnabled(true);
}

void TfmQ6000::btnRefreshClick() {
  ORV_TRACE("TfmQ6000::btnRefreshClick");
  const QStringList keep = SelectedMacs();
  const QString current = CurrentMac();
  // The table is emptied with signals blocked, so the change is reported only once, by SelectMacs
  // or by the call for a missing list.
  lvVexil->blockSignals(true);
  lvVexil->setRowCount(0);
  lvVexil->blockSignals(false);
  if (!list_) {
    // With no list, the table stays empty and this call clears SelectedList.
    lvVexilSelectItem();
    return;
  }
  std::vector<QStringList> rows = InventoryRows();
  // Refills in the object list's order, without sorting.
  Fill(rows, false);
  SelectMacs(keep, current);
}

QString TfmQ6000::CurrentMac() const {
  const QModelIndex at = lvVexil->currentIndex();
  // Returns an empty string when there is no current row or its MAC cell is missing.
  const QTableWidgetItem* it = at.isValid() ? lvVexil->item(at.row(), 4) : nullptr;
  return it ? it->text() : QString();
}

QStringList TfmQ6000::SelectedMacs() const {
  QStringList macs;
  // Rows are collected in table order, so SelectedList follows the order on screen.
  for (int r = 0; r < lvVexil->rowCount(); ++r)
    if (lvVexil->selectionModel()->isRowSelected(r, QModelIndex()))
      if (const QTableWidgetItem* it = lvVexil->item(r, 4)) macs << it->text();
  return macs;
}

void TfmQ6000::SelectMacs(const QStringList& macs, const QString& currentMac) {
  lvVexil->blockSignals(true);
  lvVexil->selectionModel()->blockSignals(true);
  // The focus column is kept, or 0 when there is none.
  const int currentColumn = std::max(0, lvVexil->currentColumn());
  lvVexil->clearSelection();
  QItemSelection sel;
  int currentRow = -1;
  for (int r = 0; r < lvVexil->rowCount(); ++r) {
    const QTableWidgetItem* it = lvVexil->item(r, 4);
    if (!it) continue;
    if (macs.contains(it->text()))
      sel.select(lvVexil->model()->index(r, 0), lvVexil->model()->index(r, lvVexil->columnCount() - 1));
    // If several rows share the MAC, the last of them takes the focus mark.
    if (!currentMac.isEmpty() && it->text() == currentMac) currentRow = r;
  }
  // The focus mark moves with its device, not with the row number; a device
  // that is gone takes it along.
  lvVexil->selectionModel()->setCurrentIndex(
      currentRow >= 0 ? lvVexil->model()->index(currentRow, currentColumn) : QModelIndex(),
      QItemSelectionModel::NoUpdate);
  // The whole selection is applied in one call with both signal sources blocked, so it is reported
  // once, at the end.
  lvVexil->selectionModel()->select(sel, QItemSelectionModel::ClearAndSelect);
  lvVexil->selectionModel()->blockSignals(false);
  lvVexil->blockSignals(false);
  // Repaints explicitly because the change was made with signals blocked.
  lvVexil->viewport()->update();
  lvVexilSelectItem();
}

void TfmQ6000::lvVexilSelectItem() {
  if (!product_) return;
  // The selected rows' MAC texts, in list order.
  product_->SelectedList.clear();
  // Each MAC is stored in the local 8-bit encoding.
  for (const QString& mac : SelectedMacs()) product_->SelectedList.push_back(mac.toLocal8Bit().toStdString());
  emit SelectionChanged();
}

QStringList TfmQ6000::RowTexts(int row) const {
  QStringList out;
  for (int c = 0; c < kColumns; ++c) {
    const QTableWidgetItem* it = lvVexil->item(row, c);
    out << (it ? it->text() : QString());
  }
  return out;
}

bool TfmQ6000::lvVexilCompare(const QStringList& a, const QStringList& b) const {
  // bSorted_ turns on at the first comparison and nothing here turns it off; until then BandOf
  // makes every row white.
  bSorted_ = true;
  const int c = std::clamp(nSortColumn_, 0, kColumns - 1);
  // Both texts are converted to the local 8-bit encoding and compared with CompareText.
  return CompareText(a[c].toLocal8Bit(), b[c].toLocal8Bit()) < 0;
}

void TfmQ6000::lvVexilColumnClick(int column) {
  ORV_TRACE("TfmQ6000::lvVexilColumnClick");
  if (column <= 0 || column >= kColumns) return;
  nSortColumn_ = column;
  const QStringList keep = SelectedMacs();
  const QString current = CurrentMac();
  const int rows = lvVexil->rowCount();
  std::vector<QStringList> data;
  data.reserve(static_cast<std::size_t>(rows));
  // Rows are read back from the table's cells rather than the object list, so a re-sort shows the
  // same devices as before.
  for (int r = 0; r < rows; ++r) data.push_back(RowTexts(r));
  lvVexil->horizontalHeader()->setSortIndicator(column, descending_ ? Qt::DescendingOrder : Qt::AscendingOrder);
  Fill(data, true);
  SelectMacs(keep, current);  // the selection stays on the same devices  // the selection stays on the same devices
}

QColor TfmQ6000::lvVexilCustomDrawItem(int row, const QColor& above) const {
  if (!bSorted_) return kWhite;
  // Bands apply only when sorting by columns 1, 2 or 7 (name, model, firmware); any other sort
  // column leaves every row white.
  if (nSortColumn_ != 1 && nSortColumn_ != 2 && nSortColumn_ != 7) return kWhite;
  if (row <= 0) return kWhite;
  return BandOf(lvVexil->item(row, nSortColumn_)->text(), lvVexil->item(row - 1, nSortColumn_)->text(), above);
}

QColor TfmQ6000::BandOf(const QString& mineText, const QString& prevText, const QColor& above) const {
  if (!bSorted_) return kWhite;
  if (nSortColumn_ != 1 && nSortColumn_ != 2 && nSortColumn_ != 7) return kWhite;
  const QByteArray mine = mineText.toLocal8Bit();
  const QByteArray prev = prevText.toLocal8Bit();
  const int n = std::min(mine.size(), prev.size());
  // One text beginning with the whole of the other stays in the band.
  if (mine.left(n) == prev.left(n)) return above;
  return above == kWhite ? kSkyBlue : kWhite;
}

void TfmQ6000::lvVexilClick() {
  // Acts on a release that leaves no row selected in a non-empty table, such as a click below the
  // rows, which cleared the selection on press.
  if (!lvVexil->selectionModel()->selectedRows().isEmpty() || lvVexil->rowCount() == 0) return;
  emit ClickedBelowRows();
  // Focus mark only: the row is not selected.
  lvVexil->selectionModel()->setCurrentIndex(lvVexil->model()->index(lvVexil->rowCount() - 1, 0),
                                             QItemSelectionModel::NoUpdate);
}

bool TfmQ6000::lvVexilKeyDown(int key) {
  // The Menu key opens the device menu and F5 asks for a rescan. Any other key returns false and
  // gets the table's normal handling.
  if (key == Qt::Key_Menu) {
    OpenMenuFromKeyboard();
    return true;
  }
  if (key != Qt::Key_F5) return false;
  emit RescanRequested();
  return true;
}

void TfmQ6000::OpenMenuFromKeyboard() {
  // With no current row, the menu opens near the top-left of the viewport.
  QPoint at(4, 4);
  const QModelIndex cur = lvVexil->currentIndex();
  if (cur.isValid()) at = lvVexil->visualRect(cur).bottomLeft();
  emit DeviceMenuRequested(lvVexil->viewport()->mapToGlobal(at));
}

bool TfmQ6000::eventFilter(QObject* watched, QEvent* event) {
  if (watched == lvVexil && event->type() == QEvent::KeyPress) {
    auto* k = static_cast<QKeyEvent*>(event);
    // Shift+F10 is checked before lvVexilKeyDown, so it opens the menu just as the Menu key does.
    if (k->key() == Qt::Key_F10 && (k->modifiers() & Qt::ShiftModifier)) {
      OpenMenuFromKeyboard();
      return true;
    }
    if (lvVexilKeyDown(k->key())) return true;
  } else if (watched == lvVexil->viewport() && event->type() == QEvent::MouseButtonPress) {
    auto* me = static_cast<QMouseEvent*>(event);
    // A click on the empty area below the rows leaves no row selected.
    if (!lvVexil->indexAt(me->position().toPoint()).isValid()) lvVexil->clearSelection();
  } else if (watched == lvVexil->viewport() && event->type() == QEvent::MouseButtonRelease) {
    lvVexilClick();
  }
  // Events not handled above go to the base filter, so mouse presses and releases still reach the
  // table after the steps above.
  return QFrame::eventFilter(watched, event);
}

}  // namespace orv::ui
