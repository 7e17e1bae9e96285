#include "ui/main/application.h"

#include <QIcon>

#include <exception>
#include <stdexcept>

#include "ui/common/ui_support.h"
#include "common/version.h"

namespace orv::ui {

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {
  setApplicationName("VORN Orvistar");
  setApplicationVersion(ORV_VERSION);
  // Without a desktop session Qt looks only in hicolor, which holds no
  // action icons; GNOME's theme is the common one to fall back on.
  if (QIcon::fallbackThemeName().isEmpty() || QIcon::fallbackThemeName() == "hicolor")
    QIcon::setFallbackThemeName("Adwaita");
}

bool TApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& e) {
    ShowException(activeWindow(), e);
  } catch (...) {
    ShowException(activeWindow(), std::runtime_error(""));
  }
  return false;
}

}  // namespace orv::ui
