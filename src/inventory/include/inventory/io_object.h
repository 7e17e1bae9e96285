#pragma once
// Root of the inventory class tree: every product and device module is a
// TIOObject with a kind, a display name, its view and a non-owning owner.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orv {

constexpr int32_t IOTYPE_PRODUCT = 1;
constexpr int32_t IOTYPE_MODULE = 2;

class TIOObject;

// The front end's container that views are placed in; the inventory only
// passes it on. The desktop program's panel derives from it, the command line
// passes none.
class TViewParent {
 public:
  virtual ~TViewParent() = default;
};

// What the inventory needs of a view: it is attached to a container, fills it,
// is shown and hidden. The desktop program derives its panels from this; the
// command line has none. A view in a container belongs to the container (the
// window's panel); its object only points at it, and the pointer is cleared
// whichever of the two goes first.
class TIOView {
 public:
  virtual ~TIOView();
  // parent is the container that receives the view.
  virtual void AttachTo(TViewParent* parent) {}
  virtual void FillParent() {}
  virtual void SetVisible(bool visible) {}

 private:
  friend class TIOObject;
  TIOObject* object_ = nullptr;  // whose pView this is
};

// A product's object list: insertion order, the product owns the objects.
using TIOObjList = std::vector<TIOObject*>;

class TIOObject {
 public:
  TIOObject(int32_t nIOType, std::string szIOObjName);
  virtual ~TIOObject();
  TIOObject(const TIOObject&) = delete;
  TIOObject& operator=(const TIOObject&) = delete;

  // Attaches view (may be null) to parent, makes it fill the container,
  // hides it, and remembers owner.
  virtual void Init(TIOView* view, TViewParent* parent, TIOObject* owner);
  virtual void Quit();  // deletes the view, if its container has not already
  virtual void Show();
  virtual void Hide();

  int32_t nIOType;
  TIOView* pView = nullptr;  // null when none, or once the view has gone
  std::string szIOObjName;
  TIOObject* pOwner = nullptr;
  // Modules that were initialised with this module as their owner: the tree
  // looks for nested modules only under a module that has some.
  int32_t nOwnedModules = 0;
};

}  // namespace orv
