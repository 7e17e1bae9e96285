// The desktop program: one instance per user; a later start brings the
// running one to the front and ends.
#include <cstdio>
#include <exception>
#include <stdexcept>

#include "common/trace.h"
#include "ui/main/application.h"
#include "ui/main/frm_main.h"
#include "ui/main/single_instance.h"
#include "ui/common/ui_support.h"
#include "ui/console/console_client.h"

int main(int argc, char** argv) {
  // What the libraries have to say while they wait or fall back.
  orv::SetNoticeSink([](const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); });
  orv::ui::PreferX11Platform(argc, argv);  // the console embeds X11 windows
  QCoreApplication::setAttribute(Qt::AA_DontCreateNativeWidgetSiblings);
  orv::ui::TApplication app(argc, argv);
  orv::ui::InstallXConsole();
  orv::ui::TSingleInstance instance("Orvistar");
  if (!instance.BecomeFirst()) {
    // Nobody answering means the first is still creating its window.
    instance.AskFirstToRaise();
    return 0;
  }
  try {
    auto* window = new orv::ui::TfmMain();
    window->MakeConsoleProcess = orv::ui::MakeXConsoleProcess;
    window->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(&instance, &orv::ui::TSingleInstance::RaiseRequested, window,
                     &orv::ui::TfmMain::RaiseFromOtherInstance);
    window->show();
    instance.Listen();
    app.exec();
  } catch (const std::exception& e) {
    orv::ui::ShowException(nullptr, e);
  } catch (...) {
    orv::ui::ShowException(nullptr, std::runtime_error(""));
  }
  return 0;
}
