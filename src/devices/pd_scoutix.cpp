/*
 * A product that creates remote modules and tells its product view after every lifecycle step and
 * after a scan adds records. AddModule builds a module, copies the product's device IO, restart
 * countdown and command callback into it, and gets a console view from the optional factory. It
 * then initialises the module with this product as owner and adds the module's IO entries to the
 * product's list.
 */
#include "devices/pd_scoutix.h"

#include "common/trace.h"
#include "inventory/name_tables.h"

namespace orv {

TScoutix::TScoutix() : TIOProduct(PRODUCT_SCOUTIX) {}

TScoutix::~TScoutix() {
  // Teardown runs only when Initialised() reports true, so destroying a product that never ran
  // Init skips Quit.
  if (Initialised()) Quit();
}

void TScoutix::Init(TIOView* view, TViewParent* parent, TIOObject* owner) {
  ORV_TRACE("TScoutix::Init");
  TIOProduct::Init(view, parent, owner);
  if (TProductView* v = ProductView()) v->OnInit();
}

void TScoutix::Quit() {
  ORV_TRACE("TScoutix::Quit");
  if (TProductView* v = ProductView()) v->OnQuit();
  TIOProduct::Quit();
}

void TScoutix::Show() {
  TIOObject::Show();
  if (TProductView* v = ProductView()) v->OnShow();
}

void TScoutix::Hide() {
  TIOObject::Hide();
  if (TProductView* v = ProductView()) v->OnHide();
}

TIOMod* TScoutix::AddModule(TViewParent* parent, int32_t nModuleID, const std::string& ip,
                            const std::string& mac, const std::string& netmask,
                            const std::string& gateway, const std::string& lockStatus,
                            const std::string& firmwareVersion, const std::string& serverName) {
  ORV_TRACE("TScoutix::AddModule");
  // An invalid model index returns null before anything is allocated.
  if (!IsValidModelIndex(nModuleID)) return nullptr;
  auto* m = new TModNx9000(nModuleID);
  m->pDeviceIo = pDeviceIo;
  m->pRestartCountdown = pRestartCountdown;
  m->OnCommandsAvailable = OnCommandsAvailable;
  TIOView* view = nullptr;
  try {
    if (MakeConsoleView) view = MakeConsoleView(*m);
  } catch (...) {
    delete m;
    throw;
  }
  m->Init(view, parent, this);
  m->AddIO(&IOObjList, parent, ip, mac, netmask, gateway, lockStatus, firmwareVersion,
           serverName);
  return m;
}

void TScoutix::AddScanIO(TViewParent* parent, TProgressBar* progressBar,
                         const std::vector<IONODE>& records) {
  ORV_TRACE("TScoutix::AddScanIO");
  TIOProduct::AddScanIO(parent, progressBar, records);
  // The view is told only after the base has added every scanned record to IOObjList.
  if (TProductView* v = ProductView()) v->OnAddIO(&IOObjList);
}

}  // namespace orv
