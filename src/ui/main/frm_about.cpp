/*
 * Builds the about dialog: the application's window icon, the product name in a larger bold font,
 * the version and a description, laid out beside each other, with an OK button that closes the
 * dialog. All widgets are children of the dialog, so they go with it.
 */
#include "ui/main/frm_about.h"
#include "ui/common/ui_support.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/version.h"

namespace orv::ui {

TfmAbout::TfmAbout(QWidget* parent) : QDialog(parent) {
  setWindowTitle("About");
  // Only the close box.
  SetTitleButtons(this, TitleButtons::CloseOnly);

  auto* icon = new QLabel(this);
  icon->setObjectName("Image1");
  const QIcon appIcon = QApplication::windowIcon();
  // A program with no window icon leaves the label empty.
  if (!appIcon.isNull()) icon->setPixmap(appIcon.pixmap(64, 64));

  auto* name = new QLabel("VORN Orvistar", this);
  name->setObjectName("lbProduct");
  QFont f = name->font();
  f.setBold(true);
  // Scales the inherited size, e.g. 10 pt becomes 14 pt.
  f.setPointSizeF(f.pointSizeF() * 1.4);
  name->setFont(f);
  auto* ver = new QLabel(QStringLiteral("Version " ORV_VERSION), this);
  ver->setObjectName("lbVersion");
  auto* what = new QLabel(
      "Finds and administers K7710 wireless RTUs\nand Tramix 4410 RTU controllers.", this);
  // Plain text keeps the line break literal and is never read as markup.
  for (QLabel* l : {name, ver, what}) l->setTextFormat(Qt::PlainText);

  BitBtn1 = new QPushButton("OK", this);
  BitBtn1->setObjectName("BitBtn1");
  BitBtn1->setDefault(true);
  connect(BitBtn1, &QPushButton::clicked, this, &TfmAbout::BitBtn1Click);
  // Connected after the empty slot, so that slot runs first, then the dialog accepts.
  connect(BitBtn1, &QPushButton::clicked, this, &QDialog::accept);

  auto* row = new QHBoxLayout;
  row->addWidget(icon, 0, Qt::AlignTop);
  auto* col = new QVBoxLayout;
  col->addWidget(name);
  col->addWidget(ver);
  col->addWidget(what);
  row->addLayout(col);
  auto* top = new QVBoxLayout(this);
  top->addLayout(row);
  top->addWidget(BitBtn1, 0, Qt::AlignHCenter);
  // The dialog takes the layout's size hint and cannot be resized.
  top->setSizeConstraint(QLayout::SetFixedSize);
}

}  // namespace orv::ui
