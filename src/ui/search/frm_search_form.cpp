// The search dialog's controls and their layout.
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

// Long by choice: the dialog's controls as one flat list, in the order the
// dialog shows them.
void TfmSearch::BuildForm() {
  setWindowTitle("Auto Search for RTU");
  // No title-bar buttons: the dialog is left through Exit or by the search ending.
  SetTitleButtons(this, TitleButtons::None);

  auto makeButton = [this](const char* name, const char* text) {
    auto* b = new QPushButton(text, this);
    b->setObjectName(name);
    // No default button: Enter in a field must not start or end anything.
    b->setAutoDefault(false);
    b->setDefault(false);
    return b;
  };
  auto makeEdit = [this](const char* name, const char* text) {
    auto* e = new QLineEdit(text, this);
    e->setObjectName(name);
    e->setMaxLength(16);
    e->setEnabled(false);
    e->installEventFilter(this);
    return e;
  };
  // Plain text keeps a label from reading its text as markup; the object name is set only when one
  // is given.
  auto plainLabel = [this](const char* text, const char* name = nullptr) {
    auto* l = new QLabel(text, this);
    l->setTextFormat(Qt::PlainText);
    if (name) l->setObjectName(name);
    return l;
  };

  btnStartSearch = makeButton("btnStartSearch", "Start Search");
  btnCancelSearch = makeButton("btnCancelSearch", "&Exit");
  btnStop = makeButton("btnStop", "Stop");
  // Stop starts disabled, as no search runs yet.
  btnStop->setEnabled(false);

  ckSearchRange = new QCheckBox("Search a range of addresses", this);
  ckSearchRange->setObjectName("ckSearchRange");
  gbSearchRange = new QGroupBox(this);
  gbSearchRange->setObjectName("gbSearchRange");
  etStartIP = makeEdit("etStartIP", "192.168.127.1");
  etEndIP = makeEdit("etEndIP", "192.168.127.254");
  etNetmask = makeEdit("etNetmask", kDefaultRangeMask);
  // Both radio buttons have gbSearchRange as parent, so Qt's auto-exclusivity lets only one of
  // them be checked; neither is checked here, and both start disabled.
  rbEndIP = new QRadioButton(gbSearchRange);
  rbEndIP->setObjectName("rbEndIP");
  rbEndIP->setEnabled(false);
  rbNetmask = new QRadioButton(gbSearchRange);
  rbNetmask->setObjectName("rbNetmask");
  rbNetmask->setEnabled(false);
  // Column 0 holds the radio buttons that choose how the range ends; the start row leaves it
  // empty.
  auto* rangeGrid = new QGridLayout(gbSearchRange);
  rangeGrid->addWidget(plainLabel("Start IP Address: "), 0, 1);
  rangeGrid->addWidget(etStartIP, 0, 2);
  rangeGrid->addWidget(rbEndIP, 1, 0);
  rangeGrid->addWidget(plainLabel("End IP Address: "), 1, 1);
  rangeGrid->addWidget(etEndIP, 1, 2);
  rangeGrid->addWidget(rbNetmask, 2, 0);
  rangeGrid->addWidget(plainLabel("Network Mask:  "), 2, 1);
  rangeGrid->addWidget(etNetmask, 2, 2);

  ckAll = new QCheckBox("Search all support models", this);
  ckAll->setObjectName("ckAll");
  ckAll->setChecked(true);
  gbDevice = new QGroupBox(this);
  gbDevice->setObjectName("gbDevice");
  ckK7710 = new QCheckBox("K7710-C", gbDevice);
  ckK7710->setObjectName("ckK7710");
  ck4410 = new QCheckBox("Tramix 4410-C", gbDevice);
  ck4410->setObjectName("ck4410");
  // Under the checked "all models" box, both model boxes start checked and disabled.
  for (QCheckBox* c : {ckK7710, ck4410}) {
    c->setChecked(true);
    c->setEnabled(false);
  }
  auto* devBox = new QHBoxLayout(gbDevice);
  devBox->addWidget(ckK7710);
  devBox->addWidget(ck4410);

  // The found count starts at 0, in bold red, with Label2's text beside it.
  lbFound = plainLabel("0", "lbFound");
  QFont bold = lbFound->font();
  bold.setBold(true);
  lbFound->setFont(bold);
  lbFound->setStyleSheet("color: red;");
  Label2 = plainLabel("RTU(s) were found !", "Label2");

  // The table starts with no rows and five columns; cells cannot be edited, and a click selects
  // one whole row.
  lvEnum = new QTableWidget(0, 5, this);
  lvEnum->setObjectName("lvEnum");
  lvEnum->setHorizontalHeaderLabels({"#", "Server Name", "Model", "IP Address", "MAC Address"});
  lvEnum->verticalHeader()->hide();
  lvEnum->setShowGrid(true);
  lvEnum->setSelectionBehavior(QAbstractItemView::SelectRows);
  lvEnum->setSelectionMode(QAbstractItemView::SingleSelection);
  lvEnum->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // One line per device: a long server name is cut, its full text the tip.
  lvEnum->setWordWrap(false);
  lvEnum->setTextElideMode(Qt::ElideRight);
  lvEnum->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  // Rows keep a fixed height of the font's line plus 6 pixels, for example 22 for a 16-pixel line.
  lvEnum->verticalHeader()->setDefaultSectionSize(lvEnum->fontMetrics().height() + 6);
  lvEnum->setColumnWidth(0, 40);
  lvEnum->setColumnWidth(1, 120);
  // Address columns at least wide enough for their longest text in this font.
  const QFontMetrics fm(lvEnum->font());
  // Each width is the larger of 120 and the sample text's width plus 16 pixels; if the text
  // measures 110, the column gets 126.
  lvEnum->setColumnWidth(3, std::max(120, fm.horizontalAdvance("255.255.255.255") + 16));
  lvEnum->setColumnWidth(4, std::max(120, fm.horizontalAdvance("DD-DD-DD-DD-DD-DD") + 16));
  // The Model column takes whatever width is left over.
  lvEnum->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Stretch);
  lvEnum->horizontalHeaderItem(2)->setTextAlignment(Qt::AlignCenter);
  // The minimum width sums the fixed columns, counts 160 for the stretching Model column, and adds
  // 4 more. With both address columns at 120, that is 40+120+160+120+120+4 = 564.
  lvEnum->setMinimumWidth(lvEnum->columnWidth(0) + lvEnum->columnWidth(1) + 160 +
                          lvEnum->columnWidth(3) + lvEnum->columnWidth(4) + 4);

  ProgressBar1 = new QProgressBar(this);
  ProgressBar1->setObjectName("ProgressBar1");
  ProgressBar1->setRange(0, 100);
  ProgressBar1->setValue(0);
  nProgressStep_ = 1;

  Animate1 = new SearchSpinner(this);
  Animate1->setObjectName("Animate1");

  StatusBar1 = new QStatusBar(this);
  StatusBar1->setObjectName("StatusBar1");
  // No size grip, as the layout below fixes the dialog's size.
  StatusBar1->setSizeGripEnabled(false);
  statusPanel0 = plainLabel("");
  // Fixed panel widths of 300 and 50 pixels keep the panels from moving as their texts change.
  statusPanel0->setFixedWidth(300);
  statusPanel1 = plainLabel("");
  statusPanel1->setFixedWidth(50);
  StatusBar1->addWidget(statusPanel0);
  StatusBar1->addWidget(statusPanel1);

  // The top row sets three columns side by side: the range choice, the model choice, and the
  // buttons with the spinner below them.
  auto* top = new QVBoxLayout(this);
  auto* choices = new QGridLayout;
  auto* rangeCol = new QVBoxLayout;
  rangeCol->addWidget(ckSearchRange);
  rangeCol->addWidget(gbSearchRange);
  auto* modelCol = new QVBoxLayout;
  modelCol->addWidget(ckAll);
  modelCol->addWidget(gbDevice);
  modelCol->addStretch();
  auto* buttonCol = new QVBoxLayout;
  buttonCol->addWidget(btnStartSearch);
  buttonCol->addWidget(btnCancelSearch);
  buttonCol->addStretch();
  buttonCol->addWidget(Animate1, 0, Qt::AlignHCenter);
  choices->addLayout(rangeCol, 0, 0);
  choices->addLayout(modelCol, 0, 1);
  choices->addLayout(buttonCol, 0, 2);
  top->addLayout(choices);
  auto* foundRow = new QHBoxLayout;
  foundRow->addWidget(lbFound);
  foundRow->addWidget(Label2);
  foundRow->addStretch();
  top->addLayout(foundRow);
  top->addWidget(lvEnum, 1);
  auto* progRow = new QHBoxLayout;
  progRow->addWidget(ProgressBar1, 1);
  progRow->addWidget(btnStop);
  top->addLayout(progRow);
  top->addWidget(StatusBar1);
  // SetFixedSize pins the dialog to its layout's size hint, so the user cannot resize it.
  top->setSizeConstraint(QLayout::SetFixedSize);

  connect(btnStartSearch, &QPushButton::clicked, this, &TfmSearch::btnStartSearchClick);
  connect(btnCancelSearch, &QPushButton::clicked, this, &TfmSearch::btnCancelSearchClick);
  connect(btnStop, &QPushButton::clicked, this, &TfmSearch::btnStopClick);
  // State changes made from code run the same handlers as clicks.
  connect(ckSearchRange, &QCheckBox::toggled, this, &TfmSearch::ckSearchRangeClick);
  connect(ckAll, &QCheckBox::toggled, this, &TfmSearch::ckAllClick);
  // toggled also fires for the button being switched off; acting only on true runs one handler for
  // each change of choice.
  connect(rbEndIP, &QRadioButton::toggled, this, [this](bool on) {
    if (on) rbEndIPClick();
  });
  connect(rbNetmask, &QRadioButton::toggled, this, [this](bool on) {
    if (on) rbNetmaskClick();
  });
}

}  // namespace orv::ui
