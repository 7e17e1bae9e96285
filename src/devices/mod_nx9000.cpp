/*
 * Adapts the remote module base to an optional console view: each lifecycle step runs the base
 * class's version, then starts, stops or informs the console. Quitting is the one exception, and
 * it stops the console first. Each hook looks the view up again through ConsoleView, so a module
 * without a console view behaves as the plain base.
 */
#include "devices/mod_nx9000.h"

namespace orv {

TModNx9000::TModNx9000(int32_t moduleID) : TIOModRemoteE(1, moduleID, 16, 8) {}

TModNx9000::~TModNx9000() = default;

TModuleConsoleView* TModNx9000::ConsoleView() {
  // Null when pView is empty or is not a console view; every caller checks for null and then skips
  // its console step.
  return dynamic_cast<TModuleConsoleView*>(pView);
}

void TModNx9000::Init(TIOView* view, TViewParent* parent, TIOObject* owner) {
  TIOModRemoteE::Init(view, parent, owner);
  if (TModuleConsoleView* v = ConsoleView()) v->Setup(*this);
}

void TModNx9000::Quit() {
  // The console stops before the base Quit runs, the reverse of the order in Init.
  if (TModuleConsoleView* v = ConsoleView()) v->StopConsole();
  TIOModRemoteE::Quit();
}

void TModNx9000::Show() {
  TIOModRemoteE::Show();
  if (TModuleConsoleView* v = ConsoleView()) v->StartConsole();
}

void TModNx9000::Hide() {
  TIOModRemoteE::Hide();
  if (TModuleConsoleView* v = ConsoleView()) v->StopConsole();
}

void TModNx9000::AddIO(TIOObjList* list, TViewParent* parent, const std::string& connection,
                       const std::string& mac, const std::string& netmask,
                       const std::string& gateway, const std::string& lockStatus,
                       const std::string& firmwareVersion, const std::string& serverName) {
  TIOModRemoteE::AddIO(list, parent, connection, mac, netmask, gateway, lockStatus,
                       firmwareVersion, serverName);
  if (TModuleConsoleView* v = ConsoleView()) v->OnAddIO(list);
}

}  // namespace orv
