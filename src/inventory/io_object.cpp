#include "inventory/io_object.h"

namespace orv {

TIOObject::TIOObject(int32_t type, std::string name)
    : nIOType(type), szIOObjName(std::move(name)) {}

TIOView::~TIOView() {
  if (object_) object_->pView = nullptr;
}

TIOObject::~TIOObject() { TIOObject::Quit(); }

void TIOObject::Init(TIOView* view, TViewParent* parent, TIOObject* owner) {
  TIOObject::Quit();  // a view set before goes (not a product's whole Quit)
  pView = view;
  if (pView) {
    pView->object_ = this;
    pView->AttachTo(parent);
    pView->FillParent();
    pView->SetVisible(false);
  }
  pOwner = owner;
  if (owner && owner->nIOType == IOTYPE_MODULE) ++owner->nOwnedModules;
}

// The view goes with its object: a panel deleted here also leaves its container.
void TIOObject::Quit() {
  TIOView* view = pView;
  if (!view) return;
  pView = nullptr;
  view->object_ = nullptr;
  delete view;
}

void TIOObject::Show() {
  if (pView) pView->SetVisible(true);
}

void TIOObject::Hide() {
  if (pView) pView->SetVisible(false);
}

}  // namespace orv
