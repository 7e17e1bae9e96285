/*
 * Supplies the X11 console client of the frames. XConsoleProcess reads the console command and
 * title settings at each start and builds the client's argument list from the device address and
 * the box's native window. It then hands that list to a MyCreateProcess, which launches the client
 * and embeds it asynchronously. The end notice reaches the frame through the stored ended_
 * callback, and the other members pass placement, keyboard focus and pid queries on to that
 * process. The free functions decide whether an X display is usable, install the launch error box,
 * and steer Qt to xcb on a Wayland session that also has an X display.
 */
#include "ui/console/console_client.h"

#include <QGuiApplication>
#include <QWidget>

#include <cstdlib>
#include <cstring>

#include "ui/common/ui_support.h"
#include "console/console_command.h"
#include "console/my_create_process.h"
#include "host/settings.h"

namespace orv::ui {

const char* const szConsoleNeedsX11 = "The console needs an X11 display";

bool ConsoleDisplayAvailable() {
  // Both conditions are needed: a DISPLAY variable alone does not help when Qt runs on another
  // platform plugin, because the box's winId is used below as an X window.
  const char* display = std::getenv("DISPLAY");
  return display && *display && QGuiApplication::platformName() == "xcb";
}

namespace {

class XConsoleProcess : public ConsoleProcess {
 public:
  std::string Unavailable() const override { return ConsoleDisplayAvailable() ? std::string() : szConsoleNeedsX11; }

  ConsoleStart Start(QWidget* box, const std::string& address, std::function<void(bool)> ready,
                     std::function<void()> ended) override {
    // Read at every start: a changed setting takes effect at the next one.
    std::string command, title;
    try {
      command = ReadRegString(szRegKeySystem, console::szConsoleCommandName, console::szDefaultConsoleCommand);
      title = ReadRegString(szRegKeySystem, console::szConsoleTitleName, console::szDefaultConsoleTitle);
    } catch (const std::exception& e) {
      // A settings read that throws ends the start with an error box and kFailed, before any
      // process is set up.
      ShowMessage(box, QString::fromStdString(e.what()), QString(), MsgIcon::Error, MB_OK);
      return ConsoleStart::kFailed;
    }
    // The viewport's native id becomes the window the client is embedded in; asking a widget for
    // winId also gives it a native window.
    const auto window = static_cast<console::XWindow>(box->winId());
    std::string error;
    auto args = console::BuildConsoleArgs(command, address, window, &error);
    if (!args) {
      ShowMessage(box, QString::fromStdString(error), QString(), MsgIcon::Error, MB_OK);
      return ConsoleStart::kFailed;
    }
    // ended_ must be set before the exit notification is installed, because that lambda calls it;
    // per the interface it may run on the watcher's thread.
    ended_ = std::move(ended);
    proc_.SetupClient(window, std::move(*args), console::ExpandConsoleText(title, address, window), true);
    proc_.SetClientSize(box->width(), box->height());
    proc_.SetExitNotification([this] { ended_(); });
    // kPending means the real outcome arrives later through `ready`; a launch that cannot even be
    // started reports kFailed at once.
    return proc_.StartClientAsync(std::move(ready)) ? ConsoleStart::kPending : ConsoleStart::kFailed;
  }

  void Stop() override { proc_.StopClient(); }
  void Place(QWidget* box) override { proc_.Place(box->width(), box->height()); }
  unsigned long Window() const override { return proc_.ClientWindow(); }
  bool TakeKeyboard() override { return proc_.FocusClient(); }
  bool ReturnKeyboard(QWidget* box) override {
    return proc_.FocusOther(static_cast<console::XWindow>(box->window()->winId()));
  }
  long Pid() const override { return proc_.Pid(); }

 private:
  std::function<void()> ended_;
  console::MyCreateProcess proc_;  // last: stopped and joined before ended_ goes
};

}  // namespace

std::unique_ptr<ConsoleProcess> MakeXConsoleProcess() { return std::make_unique<XConsoleProcess>(); }

void InstallXConsole() {
  // The box has no parent widget, so a launch error can be shown without reference to any frame.
  console::MyCreateProcess::SetErrorBox([](const std::string& text, const std::string& title) {
    ShowMessage(nullptr, QString::fromStdString(text), QString::fromStdString(title), MsgIcon::Warning, MB_OK);
  });
}

void PreferX11Platform(int argc, char** argv) {
  // A platform the user already chose, by environment or by a -platform or -platform=... argument,
  // is left alone.
  if (std::getenv("QT_QPA_PLATFORM")) return;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-platform") == 0 || std::strncmp(argv[i], "-platform=", 10) == 0) return;
  }
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* display = std::getenv("DISPLAY");
  // The variable is only set when both a Wayland and an X display are named, so Qt runs through
  // XWayland and embedding can work; it has to happen before the application object reads it.
  if (wayland && *wayland && display && *display) setenv("QT_QPA_PLATFORM", "xcb", 1);
}

}  // namespace orv::ui
