/*
 * Names the Qt application and catches any exception that escapes event delivery, showing it over
 * the active window and reporting that event as not handled.
 */
#include "app/application.h"

#include <exception>
#include <stdexcept>

#include "app/ui_support.h"
#include "common/version.h"

namespace orv::ui {

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {
  setApplicationName("VORN Orvistar");
  setApplicationVersion(ORV_VERSION);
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
