/*
 * A small dialog for the stored "Search_Timeout" setting. Each non-spontaneous show reloads the
 * field from storage, defaulting to 3. While the text parses as a number below kMinSearchRounds, a
 * warning label is shown. Save writes the parsed number, or 3 when the text is no number, then
 * accepts the dialog.
 */
#include "ui/search/frm_search_wait.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include "common/trace.h"
#include "host/settings.h"

namespace orv::ui {

Tfm_SearchWait::Tfm_SearchWait(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Setting I/O Server");
  setWindowFlag(Qt::WindowStaysOnTopHint, true);
  auto* label = new QLabel("Auto Search Wait Timeout", this);
  Edt_SearchCountSec = new QLineEdit("3", this);
  Edt_SearchCountSec->setObjectName("Edt_SearchCountSec");
  // Two characters limit what can be typed to 0 through 99.
  Edt_SearchCountSec->setMaxLength(2);
  Edt_SearchCountSec->setFixedWidth(40);
  auto* secs = new QLabel("Secs", this);
  lbMinimum = new QLabel(QString("A search always runs at least %1 Secs.").arg(kMinSearchRounds), this);
  lbMinimum->setObjectName("lbMinimum");
  lbMinimum->setStyleSheet("color: #a00000;");
  lbMinimum->hide();
  BitBtn_Save = new QPushButton("Save", this);
  BitBtn_Save->setObjectName("BitBtn_Save");
  BitBtn_Save->setDefault(true);

  auto* row = new QHBoxLayout;
  row->addWidget(label);
  row->addWidget(Edt_SearchCountSec);
  row->addWidget(secs);
  auto* top = new QVBoxLayout(this);
  top->addLayout(row);
  top->addWidget(lbMinimum);
  top->addWidget(BitBtn_Save, 0, Qt::AlignHCenter);
  top->setSizeConstraint(QLayout::SetFixedSize);
  connect(BitBtn_Save, &QPushButton::clicked, this, &Tfm_SearchWait::BitBtn_SaveClick);
  // Below two the value is still stored as typed, but the search runs two.
  connect(Edt_SearchCountSec, &QLineEdit::textChanged, this, [this](const QString& text) {
    bool ok = false;
    const int value = text.trimmed().toInt(&ok, 10);
    // Empty or non-numeric text hides the warning, since ok is false.
    lbMinimum->setVisible(ok && value < kMinSearchRounds);
  });
}

void Tfm_SearchWait::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Shows that come from the window system, such as a restore from minimised, skip the reload, so
  // a value being typed is not overwritten.
  if (!event->spontaneous()) FormShow();
}

void Tfm_SearchWait::FormShow() {
  Edt_SearchCountSec->setText(
      QString::number(ReadRegInteger(szRegKeySystem, "Search_Timeout", 3)));
}

void Tfm_SearchWait::BitBtn_SaveClick() {
  ORV_TRACE("Tfm_SearchWait::BitBtn_SaveClick");
  bool ok = false;
  int value = Edt_SearchCountSec->text().trimmed().toInt(&ok, 10);
  // The fallback 3 is the same default FormShow reads with, so unparsable text stores the default.
  if (!ok) value = 3;
  WriteRegInteger(szRegKeySystem, "Search_Timeout", value);
  accept();
}

}  // namespace orv::ui
