// Device list view: order after a search, renumbering, colour bands, column
// clicks, F5 and clicks below the rows.
#include <QAction>
#include <QHeaderView>
#include <QMenu>
#include <QTableWidget>
#include <QTest>

#include "main_test_support.h"

namespace orv::maintest {
namespace {

// Fixture for the device list's table; each test sets `found` before Start, and Start counts as
// one search, as the F5 test shows by expecting searches to be 1 afterwards.
class DeviceListTest : public MainWindowTest {
 protected:
  QTableWidget* List() { return window->DeviceList()->List(); }
  // Gives column c's texts from the top row down, so an assertion sees the order on screen; it
  // expects an item in every cell of the column.
  std::vector<std::string> Column(int c) {
    std::vector<std::string> out;
    for (int r = 0; r < List()->rowCount(); ++r) out.push_back(List()->item(r, c)->text().toStdString());
    return out;
  }
  // Reads each row's band from column 3 and requires it to be white or sky blue and the same in
  // column 0, so a row painted only in part fails; true means sky blue.
  std::vector<bool> Blue() {
    std::vector<bool> out;
    for (int r = 0; r < List()->rowCount(); ++r) {
      const QColor c = List()->item(r, 3)->background().color();
      EXPECT_TRUE(c == ui::TfmQ6000::kWhite || c == ui::TfmQ6000::kSkyBlue);
      EXPECT_EQ(List()->item(r, 0)->background().color(), c);  // whole row
      out.push_back(c == ui::TfmQ6000::kSkyBlue);
    }
    return out;
  }
  // Clicks 5 pixels inside the section's left edge, halfway down the header, so the click lands on
  // that column and not on its neighbour or a resize handle.
  void ClickHeader(int column) {
    QHeaderView* h = List()->horizontalHeader();
    QTest::mouseClick(h->viewport(), Qt::LeftButton, {},
                      QPoint(h->sectionViewportPosition(column) + 5, h->height() / 2));
  }
};

// One device: eight headings in a fixed order, and the row's texts, with the # column counting
// from 1.
TEST_F(DeviceListTest, ColumnsAndRowTexts) {
  found = {Device(4, "10.0.0.5", "00-90-E8-00-00-05", "west", "2.1")};
  Start();
  ASSERT_EQ(List()->columnCount(), 8);
  const char* headings[] = {"#", "Server Name", "Model", "IP Address", "MAC Address",
                            "Subnet Mask", "Gateway", "Firmware Ver."};
  for (int c = 0; c < 8; ++c) EXPECT_EQ(List()->horizontalHeaderItem(c)->text(), headings[c]);
  ASSERT_EQ(List()->rowCount(), 1);
  std::vector<std::string> row;
  for (int c = 0; c < 8; ++c) row.push_back(List()->item(0, c)->text().toStdString());
  EXPECT_EQ(row, (std::vector<std::string>{"1", "west", "Tramix 4410-5-RJ45-C", "10.0.0.5",
                                           "00-90-E8-00-00-05", "255.255.255.0",
                                           "192.168.127.1", "2.1"}));
  // Tested with a mask because the alignment may also carry a vertical flag.
  EXPECT_TRUE(List()->item(0, 2)->textAlignment() & Qt::AlignHCenter);
  // One row is never compared, so it stays white.
  EXPECT_FALSE(window->DeviceList()->Sorted());
  // After a search, nothing is selected in the scout's list.
  EXPECT_EQ(Blue(), std::vector<bool>{false});
  EXPECT_EQ(window->mScoutix->SelectedList.size(), 0u);
}

// Devices are found Tramix first, yet the list comes up sorted by Model, the default sort column
// 2.
TEST_F(DeviceListTest, SortedByModelRenumberedAndBanded) {
  found = {Device(4, "10.0.0.1", "00-90-E8-00-00-01", "c"),
           Device(0, "10.0.0.2", "00-90-E8-00-00-02", "a"),
           Device(0, "10.0.0.3", "00-90-E8-00-00-03", "b")};
  Start();
  EXPECT_EQ(window->DeviceList()->SortColumn(), 2);
  EXPECT_EQ(Column(2), (std::vector<std::string>{"K7710-GPRS-C", "K7710-GPRS-C", "Tramix 4410-5-RJ45-C"}));
  EXPECT_EQ(Column(0), (std::vector<std::string>{"1", "2", "3"}));
  // Bands change where a row's model text differs from the row above: the two K7710-GPRS-C rows
  // stay white, and Tramix 4410 starts sky blue.
  EXPECT_EQ(Blue(), (std::vector<bool>{false, false, true}));
  // Clicking "Model", the sort column, again reverses the order.
  ClickHeader(2);
  EXPECT_EQ(Column(2), (std::vector<std::string>{"Tramix 4410-5-RJ45-C", "K7710-GPRS-C", "K7710-GPRS-C"}));
}

// Model types 20, 0, 1 and 21 sort so that each -T variant follows its base name.
TEST_F(DeviceListTest, PrefixModelsShareABand) {
  found = {Device(20, "10.0.0.1", "00-90-E8-00-00-01"), Device(0, "10.0.0.2", "00-90-E8-00-00-02"),
           Device(1, "10.0.0.3", "00-90-E8-00-00-03"), Device(21, "10.0.0.4", "00-90-E8-00-00-04")};
  Start();
  EXPECT_EQ(Column(2), (std::vector<std::string>{"K7710-GPRS-C", "K7710-GPRS-C-T", "K7710-HSDPA-C",
                                                 "K7710-HSDPA-C-T"}));
  // GPRS-C and GPRS-C-T agree over the shorter length and share white; HSDPA-C differs, so it
  // turns sky blue, and HSDPA-C-T, agreeing with it, stays sky blue.
  EXPECT_EQ(Blue(), (std::vector<bool>{false, false, true, true}));
}

// The IP and firmware columns compare as text, not as numbers.
TEST_F(DeviceListTest, ColumnClicksSortAsTextAndHashIsIgnored) {
  found = {Device(0, "192.168.1.2", "00-90-E8-00-00-01", "Bravo", "1.10"),
           Device(4, "192.168.1.10", "00-90-E8-00-00-02", "alpha", "1.9"),
           Device(0, "192.168.1.3", "00-90-E8-00-00-03", "bravo", "1.10")};
  Start();
  ClickHeader(3);
  EXPECT_EQ(window->DeviceList()->SortColumn(), 3);
  EXPECT_EQ(Column(3), (std::vector<std::string>{"192.168.1.10", "192.168.1.2", "192.168.1.3"}));
  EXPECT_EQ(Column(0), (std::vector<std::string>{"1", "2", "3"}));
  // The IP column is not banded, so every row stays white.
  EXPECT_EQ(Blue(), (std::vector<bool>{false, false, false}));  // not a banded column
  const auto before = Column(3);
  // A click on "#" changes neither the sort column nor the order.
  ClickHeader(0);
  EXPECT_EQ(window->DeviceList()->SortColumn(), 3);
  EXPECT_EQ(Column(3), before);
  // Server names compare without case: "Bravo" and "bravo" form one band.
  ClickHeader(1);
  EXPECT_EQ(Column(1)[0], "alpha");
  EXPECT_EQ(Blue(), (std::vector<bool>{false, true, false}));
  ClickHeader(7);
  // As text, "1.10" sorts before "1.9" because '1' < '9' at the third character.
  EXPECT_EQ(Column(7), (std::vector<std::string>{"1.10", "1.10", "1.9"}));
  // "1.10" and "1.9" agree over the shorter length? No: "1.1" vs "1.9".
  EXPECT_EQ(Blue(), (std::vector<bool>{false, false, true}));
  // A second click on the sort column reverses it, and the header says so.
  ClickHeader(3);
  // The first click moves the sort from column 7 back to column 3 in ascending order; the second
  // click reverses it.
  ClickHeader(3);
  EXPECT_TRUE(window->DeviceList()->SortDescending());
  EXPECT_EQ(Column(3), (std::vector<std::string>{"192.168.1.3", "192.168.1.2", "192.168.1.10"}));
  // After the reverse, numbering restarts at 1 from the top, so # follows the position on screen,
  // not the device.
  EXPECT_EQ(Column(0), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(window->DeviceList()->List()->horizontalHeader()->sortIndicatorOrder(), Qt::DescendingOrder);
  ClickHeader(1);
  EXPECT_FALSE(window->DeviceList()->SortDescending());  // another column starts ascending
  // Tab leaves the list instead of walking its cells.
  EXPECT_FALSE(window->DeviceList()->List()->tabKeyNavigation());
}

// Selection and focus must follow the devices, found by MAC, across two re-sorts and a refill.
TEST_F(DeviceListTest, ReSortAndRefillKeepTheSelectionAndFocusOnTheSameDevices) {
  found = {Device(4, "10.0.0.1", "00-90-E8-00-00-01", "c"), Device(0, "10.0.0.2", "00-90-E8-00-00-02", "a"),
           Device(0, "10.0.0.3", "00-90-E8-00-00-03", "b")};
  Start();
  window->show();
  // Rows move on every sort, so each step finds a device's row by its MAC in column 4.
  auto rowOf = [&](const char* mac) {
    for (int r = 0; r < List()->rowCount(); ++r)
      if (List()->item(r, 4)->text() == mac) return r;
    return -1;
  };
  auto clickRow = [&](int r, Qt::KeyboardModifiers mods) {
    // Clicks the centre of the row's IP cell, with the given modifiers.
    QTest::mouseClick(List()->viewport(), Qt::LeftButton, mods, List()->visualItemRect(List()->item(r, 3)).center());
  };
  clickRow(rowOf("00-90-E8-00-00-02"), {});
  clickRow(rowOf("00-90-E8-00-00-01"), Qt::ControlModifier);  // focus ends on ...01
  // The scout's selected list is sorted before the comparison because its order is not part of the
  // rule; the current row must stay on ...01, and ...03 must stay unselected.
  auto check = [&](const char* when) {
    std::vector<std::string> selected = window->mScoutix->SelectedList;
    std::sort(selected.begin(), selected.end());
    EXPECT_EQ(selected, (std::vector<std::string>{"00-90-E8-00-00-01", "00-90-E8-00-00-02"})) << when;
    EXPECT_EQ(List()->currentRow(), rowOf("00-90-E8-00-00-01")) << when;
    EXPECT_FALSE(List()->selectionModel()->isRowSelected(rowOf("00-90-E8-00-00-03"), {})) << when;
  };
  check("clicked");
  ClickHeader(1);  // by name: c a b -> a b c
  check("sorted by name");
  ClickHeader(3);
  check("sorted by address");
  window->DeviceList()->btnRefreshClick();  // refill in inventory order
  check("refilled");
}

// The second device is added only after the first search, so two rows can appear only if F5 ran a
// new search and refilled the list.
TEST_F(DeviceListTest, F5StartsANewSearch) {
  found = {Device(0, "10.0.0.1", "00-90-E8-00-00-01")};
  Start();
  EXPECT_EQ(searches, 1);
  found.push_back(Device(4, "10.0.0.2", "00-90-E8-00-00-02"));
  window->show();
  List()->setFocus();
  QTest::keyClick(List(), Qt::Key_F5);
  EXPECT_EQ(searches, 2);
  EXPECT_EQ(List()->rowCount(), 2);
  // Other keys do their usual work only.
  QTest::keyClick(List(), Qt::Key_F4);
  EXPECT_EQ(searches, 2);
}

// Below the last row, a click clears the selection and turns the batch commands off, while the
// current index moves to the last row.
TEST_F(DeviceListTest, ClickBelowTheRowsDisablesBatchCommandsAndMarksLastRow) {
  found = {Device(0, "10.0.0.1", "00-90-E8-00-00-01"), Device(4, "10.0.0.2", "00-90-E8-00-00-02"),
           Device(0, "10.0.0.3", "00-90-E8-00-00-03")};
  Start();
  window->show();
  // The commands are switched on first, so the test can see the click below the rows switch them
  // off.
  window->InitFunctionBtnTrue();
  auto* upgrade = window->findChild<QWidget*>("btnUpgrade");
  ASSERT_TRUE(upgrade->isEnabled());
  // A click on a row leaves the batch commands alone.
  QTest::mouseClick(List()->viewport(), Qt::LeftButton, {},
                    List()->visualItemRect(List()->item(0, 1)).center());
  EXPECT_TRUE(upgrade->isEnabled());
  EXPECT_EQ(List()->selectionModel()->selectedRows().size(), 1);
  // Below the last row: nothing selected, commands off, focus mark on the last row.
  const QRect last = List()->visualItemRect(List()->item(2, 1));
  // Guards the next click: without at least 20 pixels of free viewport under the last row, the
  // click would hit a row instead.
  ASSERT_LT(last.bottom() + 20, List()->viewport()->height());
  QTest::mouseClick(List()->viewport(), Qt::LeftButton, {}, QPoint(last.center().x(), last.bottom() + 15));
  EXPECT_FALSE(upgrade->isEnabled());
  EXPECT_FALSE(window->findChild<QAction*>("muRemoteEResetModule")->isEnabled());
  EXPECT_TRUE(List()->selectionModel()->selectedRows().isEmpty());
  EXPECT_EQ(List()->currentIndex().row(), 2);
}

// Which menu items and batch buttons the popup enables depends on the models in the scout's
// selected list.
TEST_F(DeviceListTest, PopupEnablesByModelMix) {
  found = {Device(0, "10.0.0.1", "00-90-E8-00-00-01"), Device(4, "10.0.0.2", "00-90-E8-00-00-02"),
           Device(0, "10.0.0.3", "00-90-E8-00-00-03")};
  Start();
  // Menu items are actions, the batch buttons widgets.
  auto enabled = [&](const char* n) {
    if (auto* a = window->findChild<QAction*>(n)) return a->isEnabled();
    return window->findChild<QWidget*>(n)->isEnabled();
  };
  window->mScoutix->SelectedList = {"00-90-E8-00-00-01", "00-90-E8-00-00-02"};
  // Models 0 and 4 together allow IP change, export, restart and reset, but not upgrade or import.
  window->muModRemoteEPopup();
  EXPECT_TRUE(enabled("ChangeIP1") && enabled("Export1") && enabled("muRemoteERestartModule") &&
              enabled("muRemoteEResetModule") && enabled("btnChangeIP") && enabled("btnExport"));
  EXPECT_FALSE(enabled("FirmwareUpgrade1") || enabled("Import1") || enabled("btnUpgrade") ||
               enabled("btnImport") || enabled("muDelModule"));
  window->mScoutix->SelectedList = {"00-90-E8-00-00-01", "00-90-E8-00-00-03"};
  // Two devices of model 0 also allow firmware upgrade and import; deleting a module stays off in
  // every case shown.
  window->muModRemoteEPopup();
  EXPECT_TRUE(enabled("FirmwareUpgrade1") && enabled("Import1") && enabled("btnUpgrade"));
  EXPECT_FALSE(enabled("muDelModule"));
  window->mScoutix->SelectedList.clear();
  // With nothing selected, the popup turns the batch commands off.
  window->muModRemoteEPopup();
  EXPECT_FALSE(enabled("ChangeIP1") || enabled("btnExport"));
}

}  // namespace
}  // namespace orv::maintest
