/*
 * Adds a device by address. The dialog offers the host's Ethernet interfaces, each storing its
 * address as item data, and enables OK only when the target is a product and an address has been
 * typed. On OK it refuses an address already used by a module in the list. Otherwise it copies the
 * chosen interface address and model code, plus for a product target the fixed class and typed
 * address, into public fields the caller reads after accept. A drop-down with no selection makes
 * OK throw; the click wrapper shows that error and the dialog stays open.
 */
#include "ui/main/frm_mod_add.h"

#include <QApplication>
#include <QComboBox>
#include <QIcon>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <stdexcept>

#include "ui/common/ui_support.h"
#include "common/trace.h"
#include "host/interfaces.h"
#include "inventory/io_mod.h"

namespace orv::ui {

namespace {
// Values of nIOType: a product node and a module entry.
constexpr int32_t IOTYPE_PRODUCT_ = 1;
constexpr int32_t IOTYPE_MODULE_ = 2;
// The class given to a device added under the product node.
constexpr int32_t kAddedModuleClass = 17;

// Taking the value of a drop-down list with no selected entry.
[[noreturn]] void ThrowIndexError(int index) {
  // For example, index -1 gives "List index out of bounds (-1)".
  throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
}
}  // namespace

TfmModAdd::TfmModAdd(QWidget* owner, TIOObject* target, TIOObjList* list,
                     const std::vector<tIPNODE>& interfaces)
    : QDialog(owner), pList_(list), pTarget_(target), interfaces_(interfaces) {
  setWindowTitle("Scoutix - Add New Module");
  SetTitleButtons(this, TitleButtons::CloseOnly);

  auto* Label11 = new QLabel("I/O Server Type :", this);
  Label11->setObjectName("Label11");
  cbModuleType = new QComboBox(this);
  cbModuleType->setObjectName("cbModuleType");
  cbModuleType->setStyleSheet("color: blue;");
  cbModuleType->setMinimumWidth(200);

  auto* Image1 = new QLabel(this);  // decoration: the program's icon
  Image1->setObjectName("Image1");
  const QIcon icon = QApplication::windowIcon();
  if (!icon.isNull()) Image1->setPixmap(icon.pixmap(32, 32));

  auto* conn = new QGroupBox("Connection Type :", this);
  auto* gbNet = new QGroupBox(conn);
  gbNet->setObjectName("gbNet");
  auto* label12 = new QLabel("Network Interface :", gbNet);
  label12->setObjectName("label12");
  cbINT = new QComboBox(gbNet);
  cbINT->setObjectName("cbINT");
  cbIP = new QLineEdit(gbNet);
  cbIP->setObjectName("cbIP");
  auto* form = new QFormLayout(gbNet);
  form->addRow(label12, cbINT);
  form->addRow(new QLabel("IP Address :", gbNet), cbIP);
  auto* connBox = new QVBoxLayout(conn);
  connBox->addWidget(gbNet);

  btnOK = new QPushButton("OK", this);
  btnOK->setObjectName("btnOK");
  btnOK->setDefault(true);
  btnOK->setEnabled(false);
  BitBtn2 = new QPushButton("Cancel", this);
  BitBtn2->setObjectName("BitBtn2");
  BitBtn2->setAutoDefault(false);

  auto* typeRow = new QHBoxLayout;
  typeRow->addWidget(Label11);
  typeRow->addWidget(cbModuleType, 1);
  typeRow->addWidget(Image1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(btnOK);
  buttons->addWidget(BitBtn2);
  auto* top = new QVBoxLayout(this);
  top->addLayout(typeRow);
  top->addWidget(conn);
  top->addLayout(buttons);
  top->setSizeConstraint(QLayout::SetFixedSize);

  connect(cbIP, &QLineEdit::textChanged, this, &TfmModAdd::cbIPChange);
  connect(btnOK, &QPushButton::clicked, this, [this] {
    // A failed value lookup is shown like any error of a handler; the
    // dialog stays open.
    try {
      btnOKClick();
    } catch (const std::exception& e) {
      ShowException(this, e);
    }
  });
  connect(BitBtn2, &QPushButton::clicked, this, &QDialog::reject);
  // Called last, after every control exists and is connected, because it fills cbINT.
  FormCreate();
}

void TfmModAdd::FormCreate() {
  ORV_TRACE("TfmModAdd::FormCreate");
  for (const tIPNODE& node : interfaces_) {
    // Only interfaces of the Ethernet type are offered; all others are skipped.
    if (node.nType != IF_TYPE_ETHERNET_CSMACD) continue;
    // The entry carries the interface address itself: the list may be
    // rebuilt while the dialog is open.
    cbINT->addItem(QString::fromStdString(node.szDescr), QString::fromStdString(node.szIP));
  }
  // Selects the first entry when there is one. With none, currentIndex stays -1 and OK throws.
  if (cbINT->count() > 0) cbINT->setCurrentIndex(0);
  if (cbModuleType->count() > 0) cbModuleType->setCurrentIndex(0);
}

void TfmModAdd::cbIPChange(const QString& text) {
  // For a null target or any non-product target, OK stays disabled whatever is typed.
  if (pTarget_ && pTarget_->nIOType == IOTYPE_PRODUCT_) btnOK->setEnabled(!text.isEmpty());
}

void TfmModAdd::btnOKClick() {
  ORV_TRACE("TfmModAdd::btnOKClick");
  const std::string typed = cbIP->text().toStdString();
  if (pList_) {
    for (TIOObject* obj : *pList_) {
      if (!obj || obj->nIOType != IOTYPE_MODULE_) continue;
      auto* mod = dynamic_cast<TIOMod*>(obj);
      if (mod && mod->szConnection == typed) {
        ShowMessage(this, "The IP address has already been used !", QString(), MsgIcon::None, MB_OK);
        return;
      }
    }
  }
  // Each index is checked just before its value is read. A throw at the second check leaves
  // szInterfaceIP already written, but the dialog is not accepted.
  if (cbINT->currentIndex() < 0) ThrowIndexError(cbINT->currentIndex());
  szInterfaceIP = cbINT->currentData().toString().toStdString();
  if (cbModuleType->currentIndex() < 0) ThrowIndexError(cbModuleType->currentIndex());
  nModelCode = cbModuleType->currentData().toInt();
  // For any other target, nModuleClass and szDeviceIP keep their previous values (0 and empty at
  // construction).
  if (pTarget_ && pTarget_->nIOType == IOTYPE_PRODUCT_) {
    nModuleClass = kAddedModuleClass;
    szDeviceIP = typed;
  }
  accept();
}

}  // namespace orv::ui
