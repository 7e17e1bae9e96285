// The desktop program: one instance per user; a later start brings the
// running one to the front and ends.
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

#include "common/trace.h"
#include "common/version.h"
#include "ui/main/application.h"
#include "ui/main/frm_main.h"
#include "ui/main/single_instance.h"
#include "ui/common/ui_support.h"
#include "ui/console/console_client.h"

int main(int argc, char** argv) {
  // Answered before any display is opened.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--version") {
      std::printf("orvistar " ORV_VERSION "\n");
      return 0;
    }
    if (arg == "--help" || arg == "-h") {
      std::printf("Usage: orvistar [--version] [--help]\n\n"
                  "The desktop program: finds K7710 and Tramix 4410 RTUs on the local network and\n"
                  "maintains them. See orvistar(1); orvistarctl(1) is the command line.\n");
      return 0;
    }
  }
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
