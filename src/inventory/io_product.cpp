/*
 * Keeps a product's device modules and the sorted name lists derived from them. AddScanIO turns
 * search records into modules through AddModule and then rebuilds every name list. DelIO removes a
 * module together with the modules it owns and rebuilds the lists too. ShowIOTree reads those
 * lists to make one group node per name and lets each module add its own nodes under its group, so
 * the lists must be rebuilt after IOObjList changes and before the tree is built. Quit deletes the
 * modules and clears the device routes.
 */
#include "inventory/io_product.h"

#include <unordered_map>

#include <algorithm>
#include <cstdio>

#include "common/trace.h"
#include "host/routes.h"
#include "inventory/name_tables.h"

namespace orv {

namespace {
// Only ASCII a-z are folded, to upper case, so '_' (0x5F) stays above every folded letter: "_x"
// compares after both "Ax" and "ax".
unsigned char Fold(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }

std::string ProductName(int32_t type) {
  // A type outside NAME_POD gives an empty product name rather than reading past the table.
  if (type < 0 || type >= static_cast<int32_t>(kProductNameCount)) return {};
  return NAME_POD[type];
}

// Modules whose nModuleClass is one of these three values are not quit or deleted by
// ClearIOObjList; they only leave the list.
bool IsModuleClassKept(int32_t cls) { return cls == 0x21 || cls == 0x41 || cls == 0x51; }
}  // namespace

int CompareTextNoCase(const std::string& a, const std::string& b) {
  // Compares up to the shorter length; if those bytes match, the shorter text sorts first, so "ab"
  // against "ABC" gives -1 and "ab" against "AB" gives 0.
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = Fold(static_cast<unsigned char>(a[i]));
    unsigned char y = Fold(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

void TNameList::Add(const std::string& text) {
  // lower_bound with the same ordering finds the first entry not below text; if that entry equals
  // text ignoring case, the spelling already held stays, so adding "gw" after "GW" leaves only
  // "GW". Inserting at that position keeps the vector sorted.
  auto it = std::lower_bound(items_.begin(), items_.end(), text,
                             [](const std::string& x, const std::string& y) {
                               return CompareTextNoCase(x, y) < 0;
                             });
  if (it != items_.end() && CompareTextNoCase(*it, text) == 0) return;
  items_.insert(it, text);
}

TIOProduct::TIOProduct(int32_t type)
    : TIOObject(IOTYPE_PRODUCT, ProductName(type)), nProductType(type) {}

// bInitialised keeps a product that was never initialised, or was already quit, from being cleared
// twice; the TIOObject destructor still releases any view.
TIOProduct::~TIOProduct() {
  // A product destroyed without Quit still owns its modules.
  if (bInitialised) Quit();
}

void TIOProduct::Init(TIOView* view, TViewParent* parent, TIOObject* owner) {
  ORV_TRACE("TIOProduct::Init");
  TIOObject::Init(view, parent, owner);
  // The list is emptied without deleting anything, so Init expects no modules left from an earlier
  // use; Quit is what deletes them.
  IOObjList.clear();
  for (TNameList* l : {&LocationNameList, &ConnectionNameList, &ModuleNameList,
                       &MacAddressNameList, &SubnetMaskNameList, &GatewayNameList,
                       &LockStatusNameList, &ServerNameList})
    l->Clear();
  bInitialised = true;
}

void TIOProduct::Quit() {
  ORV_TRACE("TIOProduct::Quit");
  // The view goes first, then the modules with their own views, then the name lists that were
  // built from them.
  TIOObject::Quit();
  ClearIOObjList();
  for (TNameList* l : {&LocationNameList, &ConnectionNameList, &ModuleNameList,
                       &MacAddressNameList, &SubnetMaskNameList, &GatewayNameList,
                       &LockStatusNameList, &ServerNameList})
    l->Clear();
  bInitialised = false;
}

// The base creates nothing and returns null, so with it AddScanIO adds no modules and never moves
// the progress bar.
TIOMod* TIOProduct::AddModule(TViewParent*, int32_t, const std::string&, const std::string&,
                              const std::string&, const std::string&, const std::string&,
                              const std::string&, const std::string&) {
  return nullptr;
}

void TIOProduct::AddScanIO(TViewParent* parent, TProgressBar* progressBar,
                           const std::vector<IONODE>& records) {
  ORV_TRACE("TIOProduct::AddScanIO");
  const std::size_t count = records.size();
  for (std::size_t i = 0; i < count; ++i) {
    const IONODE& r = records[i];
    // The status text shows the 1-based position: the third of 40 records gives "[3/40]".
    if (OnStatusText) {
      char buf[256];
      std::snprintf(buf, sizeof buf, "Adding I/O server: %s [%zu/%zu]",
                    ModelNameOf(r.nModelIndex).c_str(), i + 1, count);
      OnStatusText(buf);
    }
    // Only records the search itself found (nKind 1) become modules; other records still update
    // the status text and repaint but never advance the progress bar.
    if (r.nKind == 1) {
      TIOMod* m = AddModule(parent, r.nModelIndex, r.szIP, r.szMac, r.szNetmask, r.szGateway,
                            r.szLockMode, r.szRevision, r.szServerName);
      if (m && progressBar) progressBar->SetPosition(progressBar->Position() + 1);
    }
    if (OnRepaint) OnRepaint();
  }
  // The name lists are rebuilt once after all records rather than after each device.
  BuildIONameList();
  // Progress once more between the list view's fill and the tree the caller
  // builds next: with thousands of devices each takes a while.
  if (OnRepaint) OnRepaint();
}

int32_t TIOProduct::DelIO(TIOObject* module) {
  ORV_TRACE("TIOProduct::DelIO");
  int32_t n = DelModule(module);
  // The lists are rebuilt only when something was removed, so the names of removed modules drop
  // out of them.
  if (n > 0) BuildIONameList();
  return n;
}

TIOMod* TIOProduct::InsIO(TViewParent*, TIOObject*, int32_t, int32_t, const std::string&) {
  return nullptr;
}

TIOTreeNode* TIOProduct::ShowIOTree(int32_t sortMode, TIOTree* tree, TIOTreeNode* parentNode) {
  ORV_TRACE("TIOProduct::ShowIOTree");
  // Without a tree nothing is built and null is returned.
  if (!tree) return nullptr;
  TIOTreeNode* product = tree->AddChild(parentNode, szIOObjName, this);
  product->SetIcon(ICON_PRODUCT);

  // The modules of each group, in list order, found in one pass: a walk over
  // every module for every group grows with the square of the devices when
  // each has an address of its own.
  auto byGroup = [&](bool ownedOnly, const std::function<const std::string&(TIOMod*)>& key) {
    std::unordered_map<std::string, std::vector<TIOMod*>> groups;
    for (TIOObject* o : IOObjList) {
      if (!o || o->nIOType != IOTYPE_MODULE) continue;
      // In modes 1 and 2 only modules whose pOwner is this product are grouped, while the name
      // lists are built from every module, so a name can get a group node with no modules under
      // it.
      if (ownedOnly && o->pOwner != this) continue;
      auto* m = static_cast<TIOMod*>(o);
      groups[key(m)].push_back(m);
    }
    return groups;
  };
  auto show = [&](int32_t mode, const TNameList& names, bool ownedOnly,
                  const std::function<const std::string&(TIOMod*)>& key, bool icon) {
    auto groups = byGroup(ownedOnly, key);
    for (const std::string& name : names) {
      TIOTreeNode* g = tree->AddChild(product, name);
      if (icon) g->SetIcon(TextIcon(name));
      // find matches the exact text, while the name list merged spellings that differ only by
      // case, so a module whose key is "gw" is not placed under a group listed as "GW".
      const auto it = groups.find(name);
      if (it == groups.end()) continue;
      for (TIOMod* m : it->second) m->AddTreeNode(mode, tree, g, name);
    }
  };
  // Mode 1 groups by connection text, with an address or name icon chosen by whether the text has
  // a dot; mode 2 groups by location and mode 4 by model name over all modules. Any other mode
  // leaves the product node without children.
  if (sortMode == 1) {
    show(1, ConnectionNameList, true, [](TIOMod* m) -> const std::string& { return m->szConnection; }, true);
  } else if (sortMode == 2) {
    show(2, LocationNameList, true, [](TIOMod* m) -> const std::string& { return m->szLocation; }, false);
  } else if (sortMode == 4) {
    show(4, ModuleNameList, false, [](TIOMod* m) -> const std::string& { return m->szIOObjName; }, false);
  }
  return product;
}

void TIOProduct::ClearIOObjList() {
  ORV_TRACE("TIOProduct::ClearIOObjList");
  for (TIOObject*& o : IOObjList) {
    // Each deleted slot is nulled before the list is cleared; entries that are not modules, and
    // modules of a kept class, are only dropped from the list.
    if (o && o->nIOType == IOTYPE_MODULE &&
        !IsModuleClassKept(static_cast<TIOMod*>(o)->nModuleClass)) {
      o->Quit();
      delete o;
      o = nullptr;
    }
  }
  IOObjList.clear();
  // The device routes recorded for this inventory go with the modules; with pRoutes null there is
  // nothing recorded to release.
  if (pRoutes) pRoutes->RemoveAllDeviceRoutes();
}

void TIOProduct::HideAll() {
  for (TIOObject* o : IOObjList)
    if (o) o->Hide();
}

void TIOProduct::DestroyEntry(std::size_t index) {
  TIOObject* o = IOObjList[index];
  // The entry leaves the list before it is quit and deleted, so the list never holds a freed
  // pointer; index must be in range and the entry non-null.
  IOObjList.erase(IOObjList.begin() + static_cast<std::ptrdiff_t>(index));
  o->Quit();
  delete o;
}

int32_t TIOProduct::DelModule(TIOObject* module) {
  ORV_TRACE("TIOProduct::DelModule");
  if (!module) return 0;
  // module must be a module entry of this list; otherwise 0 is returned and nothing is deleted.
  auto self = std::find_if(IOObjList.begin(), IOObjList.end(), [&](TIOObject* o) {
    return o == module && o->nIOType == IOTYPE_MODULE;
  });
  if (self == IOObjList.end()) return 0;
  int32_t count = 0;
  // Each deletion shifts the later indices, so the scan restarts from 0 after every removal until
  // a pass finds no entry whose pOwner is module. Only direct ownership is checked. Example: a
  // module owning two modules returns 3.
  for (bool found = true; found;) {
    found = false;
    for (std::size_t i = 0; i < IOObjList.size(); ++i) {
      if (IOObjList[i] && IOObjList[i] != module && IOObjList[i]->pOwner == module) {
        DestroyEntry(i);
        ++count;
        found = true;
        break;
      }
    }
  }
  // The module itself goes last, after everything it owned.
  for (std::size_t i = 0; i < IOObjList.size(); ++i) {
    if (IOObjList[i] == module) {
      DestroyEntry(i);
      ++count;
      break;
    }
  }
  return count;
}

// field points at the TIOMod text to collect; every module's value is added, so values equal
// ignoring case collapse to one name.
void TIOProduct::BuildList(TNameList& list, const std::string TIOMod::*field) {
  list.Clear();
  for (TIOObject* o : IOObjList)
    if (o && o->nIOType == IOTYPE_MODULE) list.Add(static_cast<TIOMod*>(o)->*field);
}

// Each list is rebuilt on its own, so the order of these calls does not matter.
void TIOProduct::BuildIONameList() {
  BuildLocationNameList();
  BuildConnectionNameList();
  BuildModuleNameList();
  BuildMacAddressNameList();
  BuildSubnetMaskNameList();
  BuildGatewayNameList();
  BuildLockStatusNameList();
  BuildServerNameList();
}

void TIOProduct::BuildLocationNameList() { BuildList(LocationNameList, &TIOMod::szLocation); }
void TIOProduct::BuildConnectionNameList() { BuildList(ConnectionNameList, &TIOMod::szConnection); }
void TIOProduct::BuildModuleNameList() {
  // The model name is szIOObjName, which the TIOMod constructor sets from the model index.
  ModuleNameList.Clear();
  for (TIOObject* o : IOObjList)
    if (o && o->nIOType == IOTYPE_MODULE) ModuleNameList.Add(o->szIOObjName);
}
void TIOProduct::BuildMacAddressNameList() { BuildList(MacAddressNameList, &TIOMod::szMacAddress); }
void TIOProduct::BuildSubnetMaskNameList() { BuildList(SubnetMaskNameList, &TIOMod::szSubnetMask); }
void TIOProduct::BuildGatewayNameList() { BuildList(GatewayNameList, &TIOMod::szGateway); }
void TIOProduct::BuildLockStatusNameList() { BuildList(LockStatusNameList, &TIOMod::szLockStatus); }
void TIOProduct::BuildServerNameList() { BuildList(ServerNameList, &TIOMod::szServerName); }

}  // namespace orv
