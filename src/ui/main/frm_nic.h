#pragma once
// Choosing the host interface the program searches and reaches devices on.
#include <QDialog>

#include "host/interfaces.h"

class QComboBox;
class QPushButton;

namespace orv::ui {

class TfmNIC : public QDialog {
  Q_OBJECT
 public:
  // host: the list of the last refresh, and the choice OK changes.
  explicit TfmNIC(HostInterfaces& host, QWidget* parent = nullptr);

 public slots:
  void FormCreate();
  void btnOKClick();

 private:
  QComboBox* cbNIC;
  QPushButton* btnOK;
  QPushButton* BitBtn1;
  HostInterfaces& host_;
  NicChoiceList choices_;
};

}  // namespace orv::ui
