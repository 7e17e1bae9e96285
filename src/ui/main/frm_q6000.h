#pragma once
// The device list view: one row per discovered device with its name, model,
// addresses and firmware version; sorted by model after every search, re-sorted
// by a column click, banded by colour when sorted by name, model or firmware.
#include <QColor>
#include <QFrame>

#include "devices/pd_scoutix.h"

class QGroupBox;
class QLabel;
class QPushButton;
class QTableWidget;

namespace orv::ui {

class TfmQ6000 : public QFrame, public TProductView {
  Q_OBJECT
 public:
  // Creates the product's (empty) list of selected devices and sets its host
  // address to "255.255.255.255" until the first search ends.
  // banner: the caption bar's picture (may be null).
  TfmQ6000(QWidget* owner, TScoutix* product, const QPixmap& banner = QPixmap());
  ~TfmQ6000() override;

  // The view interface of the inventory.
  void AttachTo(TViewParent* parent) override;
  void FillParent() override;
  void SetVisible(bool visible) override { setVisible(visible); }

  // The product's hooks.
  void OnInit() override;
  void OnAddIO(TIOObjList* list) override;

  // Row colours.
  static const QColor kWhite;
  static const QColor kSkyBlue;
  // True once two rows were compared; stays true (the program has one such
  // view).
  bool Sorted() const { return bSorted_; }
  int SortColumn() const { return nSortColumn_; }
  bool SortDescending() const { return descending_; }
  QTableWidget* List() const { return lvVexil; }

 signals:
  // What the main window acts on: the device menu at a screen point, a new
  // selection, a click below the rows (no device chosen), F5.
  void DeviceMenuRequested(const QPoint& globalPos);
  void SelectionChanged();
  void ClickedBelowRows();
  void RescanRequested();

 public slots:
  void btnRefreshClick();
  void lvVexilColumnClick(int column);
  void lvVexilClick();
  // Returns true when the key was handled (F5).
  bool lvVexilKeyDown(int key);
  // The selection becomes the product's SelectedList (MAC texts in list
  // order) and the main window's batch commands follow it.
  void lvVexilSelectItem();

 public:
  // Ascending order of two rows by the sort column (ASCII case-insensitive).
  bool lvVexilCompare(const QStringList& a, const QStringList& b) const;
  // Background of the row at position `row`, given the colour of the row above.
  QColor lvVexilCustomDrawItem(int row, const QColor& above) const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPixmap banner_;
  mutable bool bSorted_ = false;  // set by the comparison
  QColor BandOf(const QString& mine, const QString& prev, const QColor& above) const;
  // Sorts `rows` by the sort column (when `sorted`), numbers them and puts
  // them in the list in one pass: thousands of devices cost one model reset,
  // not one insertion and one repaint each.
  void Fill(std::vector<QStringList>& rows, bool sorted);
  std::vector<QStringList> InventoryRows() const;
  QStringList RowTexts(int row) const;
  QStringList SelectedMacs() const;
  QString CurrentMac() const;  // MAC of the focused row, empty when none
  void SelectMacs(const QStringList& macs, const QString& currentMac);
  void OpenMenuFromKeyboard();

  TScoutix* product_;
  TIOObjList* list_ = nullptr;
  int nSortColumn_ = 0;
  bool descending_ = false;  // the sort column clicked a second time

  QFrame* PanelCaption;
  QLabel* Image1;
  QLabel* Label16;
  QGroupBox* GroupBox1;
  QTableWidget* lvVexil;
  QFrame* Panel1;
  QPushButton* btnRefresh;
};

}  // namespace orv::ui
