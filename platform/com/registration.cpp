// Self-registration of in-process servers: the keys of com/server.h, written into and removed from the
// node store's classes root by the program's copy of the library.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "base/guid.h"
#include "base/strings.h"
#include "com/runtime_table.h"
#include "registry/store.h"

namespace zhk::com::internal {

using registry::KeyId;
using registry::Store;
using registry::Value;

// Turns registration records and registry scripts into keys of the node store, and takes them out
// again. LocalRegisterServer validates its record, then passes one Writer through interfaces,
// classes and type library; the Writer stops at its first failure and can delete the keys it
// created. LocalUnregisterServer works through Remover objects, which carry on after a failure and
// report it at the end. The two script functions follow the same pattern by themselves, because
// each script key names its own root.
DWORD ClassesRoot(Store* store, KeyId* root) { return store->RootKey(registry::Root::ClassesRoot, root); }

// The empty value name addresses a key's default value. A missing key, a missing value and a value
// that AsString rejects all give false, so callers cannot tell them apart. `store` must not be
// null.
bool ReadClassesDefault(Store* store, std::u16string_view path, std::u16string* text) {
  KeyId root, key;
  Value value;
  return ClassesRoot(store, &root) == ERROR_SUCCESS && store->OpenKey(root, path, &key) == ERROR_SUCCESS &&
         store->GetValue(key, u"", &value) == ERROR_SUCCESS && value.AsString(text);
}

namespace {

std::u16string Hex(ULONG v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", unsigned(v));
  return FromUtf8(buf);
}

std::u16string Decimal(ULONG v) { return FromUtf8(std::to_string(v)); }

// Counts on Valid having demanded a leading slash, so rfind finds one. "/lib/a.so" gives "/lib";
// for "/a.so" the slash is at 0 and the root itself is the answer, not an empty string.
std::u16string Directory(const std::string& path) {
  auto slash = path.rfind('/');
  return FromUtf8(slash == 0 ? std::string("/") : path.substr(0, slash));
}

// Writes keys below the classes root; the first failure sticks. Remembers the keys it created, so that
// a registration that fails half-way can take them away again.
class Writer {
 public:
  explicit Writer(Store* store) : store_(store) {
    ok_ = store_ && ClassesRoot(store_, &root_) == ERROR_SUCCESS;
  }
  bool ok() const { return ok_; }

  // Creates `path` (each missing key on the way) and sets its default value (when `text` is given) and
  // named text values.
  void Key(const std::u16string& path, const std::u16string* text,
           std::initializer_list<std::pair<std::u16string_view, std::u16string_view>> values = {}) {
    if (!ok_) return;
    KeyId key = root_;
    // Walks the path one name at a time, with `key` as both parent and result of CreateKey. For
    // "A\BC", the first round has end 1 and creates "A"; the second starts at 2, finds no further
    // backslash, takes end 4 and creates "BC" below it; start is then 5, past the size, and the
    // loop ends.
    for (size_t start = 0; ok_ && start <= path.size();) {
      size_t end = std::min(path.find(u'\\', start), path.size());
      bool created = false;
      ok_ = store_->CreateKey(key, std::u16string_view(path).substr(start, end - start), &key, &created) ==
            ERROR_SUCCESS;
      // Keys that already existed are not recorded. Undo deletes whole trees, so recording a
      // shared key such as "CLSID" would take every other class with it.
      if (ok_ && created) created_.push_back(path.substr(0, end));
      start = end + 1;
    }
    if (ok_ && text) ok_ = store_->SetValue(key, u"", Value::Sz(*text)) == ERROR_SUCCESS;
    for (auto& [name, v] : values) {
      if (ok_) ok_ = store_->SetValue(key, name, Value::Sz(v)) == ERROR_SUCCESS;
    }
  }
  void Key(const std::u16string& path, const std::u16string& text,
           std::initializer_list<std::pair<std::u16string_view, std::u16string_view>> values = {}) {
    Key(path, &text, values);
  }

  // Deletes the keys this writer created, deepest first.
  void Undo() {
    if (!store_) return;
    // A parent is recorded before its children, so the backward walk reaches children first.
    // Results are ignored, so one key that resists does not keep the others. An entry in created_
    // implies that root_ was opened.
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) store_->DeleteKey(root_, *it, /*tree=*/true);
    created_.clear();
  }

 private:
  Store* store_;
  KeyId root_ = 0;
  bool ok_;
  std::vector<std::u16string> created_;
};

// Removes keys below the classes root; a key already gone counts as removed, and a key that cannot be
// removed does not stop the others.
class Remover {
 public:
  explicit Remover(Store* store) : store_(store) {
    ok_ = store_ && ClassesRoot(store_, &root_) == ERROR_SUCCESS;
  }
  bool ok() const { return ok_ && !failed_; }

  void Tree(const std::u16string& path) {
    if (!ok_) return;
    DWORD e = store_->DeleteKey(root_, path, /*tree=*/true);
    // Sets failed_ and leaves ok_ alone, because ok_ guards every operation and clearing it would
    // skip the remaining removals.
    if (e != ERROR_SUCCESS && e != ERROR_FILE_NOT_FOUND && e != ERROR_KEY_DELETED) failed_ = true;
  }
  // Removes `path` when it has no subkeys left.
  void IfEmpty(const std::u16string& path) {
    if (!ok_) return;
    KeyId key;
    registry::KeyInfo info;
    if (store_->OpenKey(root_, path, &key) != ERROR_SUCCESS) return;
    if (store_->QueryKeyInfo(key, &info) == ERROR_SUCCESS && info.subkeys == 0) Tree(path);
  }
  // Removes the ProgID key `prog_id` while its CLSID names `clsid` (or, lacking one, its CurVer names
  // `current`): a ProgID taken over by another class stays.
  void ProgId(const std::u16string& prog_id, const CLSID& clsid, const std::u16string& current) {
    if (!ok_ || prog_id.empty()) return;
    std::u16string text;
    GUID named;
    if (ReadClassesDefault(store_, prog_id + u"\\CLSID", &text)) {
      // Once the CLSID subkey can be read it alone decides: a different or malformed GUID leaves
      // the ProgID in place, and CurVer is not consulted.
      if (ParseGuid(text, &named) && named == clsid) Tree(prog_id);
    } else if (!current.empty() && ReadClassesDefault(store_, prog_id + u"\\CurVer", &text) &&
               EqualNoCase(text, current)) {
      Tree(prog_id);
    }
  }

 private:
  Store* store_;
  KeyId root_ = 0;
  bool ok_;  // the classes root is open
  bool failed_ = false;
};

// A backslash would split the name into nested keys. An empty name passes, since it means that the
// class has no such ProgID.
bool ValidName(const std::u16string& name) {
  return name.size() <= registry::kMaxKeyNameLength && name.find(u'\\') == name.npos;
}
bool Absolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

// Runs before the first write, so a rejected record leaves the store untouched.
bool Valid(const ServerRegistration& r) {
  for (const ClassRegistration& c : r.classes) {
    if (!Absolute(c.module_path) || !ValidName(c.prog_id) || !ValidName(c.version_independent_prog_id)) {
      return false;
    }
  }
  return !r.type_library || Absolute(r.type_library->module_path);
}

void WriteInterface(Writer& w, const InterfaceRegistration& i) {
  std::u16string key = u"Interface\\" + GuidToString(i.iid);
  w.Key(key, i.name);
  w.Key(key + u"\\ProxyStubClsid32", GuidToString(i.proxy_stub_clsid));
  if (i.num_methods) w.Key(key + u"\\NumMethods", Decimal(i.num_methods));
  if (i.type_library) {
    // Both version numbers are hexadecimal, as in TypeLibVersionKey, so this text equals the name
    // of the library's version key: major 1, minor 10 gives "1.a". The control's Version in
    // WriteClass is decimal and would read "1.10".
    std::u16string version = Hex(i.type_library_major) + u"." + Hex(i.type_library_minor);
    w.Key(key + u"\\TypeLib", GuidToString(*i.type_library), {{u"Version", version}});
  }
}

void WriteClass(Writer& w, const ClassRegistration& c) {
  std::u16string clsid = GuidToString(c.clsid);
  std::u16string key = u"CLSID\\" + clsid;
  w.Key(key, c.description);
  if (!c.prog_id.empty()) w.Key(key + u"\\ProgID", c.prog_id);
  if (!c.version_independent_prog_id.empty()) {
    w.Key(key + u"\\VersionIndependentProgID", c.version_independent_prog_id);
  }
  std::u16string path = FromUtf8(c.module_path);
  if (c.threading_model.empty()) {
    w.Key(key + u"\\InprocServer32", path);
  } else {
    w.Key(key + u"\\InprocServer32", path, {{u"ThreadingModel", c.threading_model}});
  }
  if (c.type_library) w.Key(key + u"\\TypeLib", GuidToString(*c.type_library));
  if (c.control) {
    // The null text selects the pointer overload of Key, which creates the key and sets no default
    // value: the key's presence is the information.
    w.Key(key + u"\\Control", nullptr);
    // Joins the module path and the decimal bitmap number: "/opt/a.so" and 101 give "/opt/a.so,
    // 101".
    w.Key(key + u"\\ToolboxBitmap32", path + u", " + Decimal(ULONG(c.control->toolbox_bitmap)));
    w.Key(key + u"\\MiscStatus", u"0");
    w.Key(key + u"\\MiscStatus\\1", Decimal(c.control->misc_status));
    w.Key(key + u"\\Version", Decimal(c.control->major) + u"." + Decimal(c.control->minor));
  }

  if (!c.prog_id.empty()) {
    w.Key(c.prog_id, c.description);
    w.Key(c.prog_id + u"\\CLSID", clsid);
  }
  const std::u16string& vi = c.version_independent_prog_id;
  // Names that differ only in case denote the same key, which the block above has already written;
  // a CurVer there would point at itself. Without a versioned ProgID, CurVer is left out and the
  // CLSID subkey alone leads to the class.
  if (!vi.empty() && !EqualNoCase(vi, c.prog_id)) {
    w.Key(vi, c.description);
    w.Key(vi + u"\\CLSID", clsid);
    if (!c.prog_id.empty()) w.Key(vi + u"\\CurVer", c.prog_id);
  }
}

// Used for both writing and removal, so the two agree on the key. Version 1.16 becomes
// "TypeLib\{libid}\1.10", because the parts are hexadecimal.
std::u16string TypeLibVersionKey(const TypeLibRegistration& t) {
  return u"TypeLib\\" + GuidToString(t.libid) + u"\\" + Hex(t.major) + u"." + Hex(t.minor);
}

void WriteTypeLib(Writer& w, const TypeLibRegistration& t) {
  std::u16string key = TypeLibVersionKey(t);
  w.Key(key, t.help_string);
  // The locale is hexadecimal too, so 1033 becomes "409". Key creates that locale key on the way
  // to "win32" and gives it no default value.
  w.Key(key + u"\\" + Hex(t.lcid) + u"\\win32", FromUtf8(t.module_path));
  w.Key(key + u"\\FLAGS", std::u16string(u"0"));
  w.Key(key + u"\\HELPDIR", Directory(t.module_path));
}

}  // namespace

HRESULT LocalUnregisterServer(const ServerRegistration& r) {
  Store* store = registry::NodeStore();
  Remover classes(store);
  for (const ClassRegistration& c : r.classes) {
    classes.Tree(u"CLSID\\" + GuidToString(c.clsid));
    classes.ProgId(c.prog_id, c.clsid, u"");
    if (!EqualNoCase(c.version_independent_prog_id, c.prog_id)) {
      // Passes the versioned ProgID as `current`, so a key that has no CLSID but whose CurVer
      // names this server's ProgID is still recognised as its own.
      classes.ProgId(c.version_independent_prog_id, c.clsid, c.prog_id);
    }
  }
  for (const InterfaceRegistration& i : r.interfaces) classes.Tree(u"Interface\\" + GuidToString(i.iid));
  // A second Remover keeps library failures apart from class and interface failures, so each gets
  // its own error code. When both fail, the class error is returned.
  Remover library(store);
  if (r.type_library) {
    library.Tree(TypeLibVersionKey(*r.type_library));
    // Other versions of the library are subkeys of the same libid key, so that key goes only after
    // its last version has gone.
    library.IfEmpty(u"TypeLib\\" + GuidToString(r.type_library->libid));
  }
  if (!classes.ok()) return SELFREG_E_CLASS;
  if (!library.ok()) return SELFREG_E_TYPELIB;
  return S_OK;
}

HRESULT LocalRegisterServer(const ServerRegistration& r) {
  if (!Valid(r)) return E_INVALIDARG;
  // Without a node store the Writer starts out failed, every Key call does nothing, and the result
  // is SELFREG_E_CLASS.
  Writer w(registry::NodeStore());
  for (const InterfaceRegistration& i : r.interfaces) WriteInterface(w, i);
  for (const ClassRegistration& c : r.classes) WriteClass(w, c);
  if (!w.ok()) {
    w.Undo();  // leave nothing half-registered
    return SELFREG_E_CLASS;
  }
  if (r.type_library) {
    WriteTypeLib(w, *r.type_library);
    if (!w.ok()) {
      // The same Writer wrote the interfaces and classes, so a type library failure takes back
      // their new keys as well.
      w.Undo();
      return SELFREG_E_TYPELIB;
    }
  }
  return S_OK;
}

namespace {

std::u16string Expand(const std::u16string& text, const std::u16string& module) {
  std::u16string out = text;
  const std::u16string token = u"%MODULE%";
  // The search resumes behind the inserted path, so a module path that itself contains the token
  // is not expanded again, which could loop forever. With module "/a.so", "%MODULE%,1" becomes
  // "/a.so,1" and the next search starts at 5.
  for (std::size_t at = out.find(token); at != std::u16string::npos; at = out.find(token, at + module.size())) {
    out.replace(at, token.size(), module);
  }
  return out;
}

}  // namespace

HRESULT LocalApplyRegistryScript(const RegistryScript& script) {
  Store* store = registry::NodeStore();
  if (store == nullptr) return E_UNEXPECTED;
  const std::u16string module = FromUtf8(script.module_path);
  // Keeps the root's enumerator beside each path, because the keys of one script may lie under
  // different roots; the rollback opens each root again from it.
  std::vector<std::pair<registry::Root, std::u16string>> created;
  DWORD failed = ERROR_SUCCESS;
  for (const RegistryScriptKey& k : script.keys) {
    KeyId root = 0, key = 0;
    std::u16string path = Expand(k.path, module);
    failed = store->RootKey(k.root, &root);
    if (failed != ERROR_SUCCESS) break;
    // Each missing key on the way is remembered, so that a failure takes it back.
    KeyId at = root;
    for (std::size_t start = 0; failed == ERROR_SUCCESS && start <= path.size();) {
      std::size_t end = std::min(path.find(u'\\', start), path.size());
      bool made = false;
      failed = store->CreateKey(at, std::u16string_view(path).substr(start, end - start), &at, &made);
      if (failed == ERROR_SUCCESS && made) created.emplace_back(k.root, path.substr(0, end));
      start = end + 1;
    }
    key = at;
    for (const auto& [name, value] : k.values) {
      // `failed` doubles as the stop flag: after the first error the remaining values are skipped,
      // and the check below ends the script.
      if (failed == ERROR_SUCCESS) failed = store->SetValue(key, name, Value::Sz(Expand(value, module)));
    }
    if (failed != ERROR_SUCCESS) break;
  }
  if (failed == ERROR_SUCCESS) return S_OK;
  // Deletes newest first, so children go before their parents. Errors here are dropped, and the
  // caller gets the one that stopped the script.
  for (auto it = created.rbegin(); it != created.rend(); ++it) {
    KeyId root = 0;
    if (store->RootKey(it->first, &root) == ERROR_SUCCESS) store->DeleteKey(root, it->second, /*tree=*/true);
  }
  return HRESULT_FROM_WIN32(failed);
}

HRESULT LocalRemoveRegistryScript(const RegistryScript& script) {
  Store* store = registry::NodeStore();
  if (store == nullptr) return E_UNEXPECTED;
  const std::u16string module = FromUtf8(script.module_path);
  HRESULT first = S_OK;
  // Goes through the script backwards, so a key listed after its parent is deleted before it. Only
  // the listed paths are deleted, not the parents that were created on the way to them.
  for (auto it = script.keys.rbegin(); it != script.keys.rend(); ++it) {
    KeyId root = 0;
    DWORD e = store->RootKey(it->root, &root);
    if (e == ERROR_SUCCESS) e = store->DeleteKey(root, Expand(it->path, module));
    // A key that is already gone is no error, so removal can be repeated. Other errors do not end
    // the loop; the first one is kept as the result.
    if (e != ERROR_SUCCESS && e != ERROR_FILE_NOT_FOUND && e != ERROR_KEY_DELETED && first == S_OK) {
      first = HRESULT_FROM_WIN32(e);
    }
  }
  return first;
}

}  // namespace zhk::com::internal
