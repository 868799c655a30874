/*
 * Keeps reference-counted kernel objects and a tree of directories, symbolic links and devices
 * that names them, and opens them through handles. An object is created unnamed with one
 * reference; a name adds another, and a handle takes over a reference its caller already holds.
 * One lock guards the tree and the set of live objects, but references are dropped after it is
 * released, because the last drop runs the object's destroy callback. ObInitialize must build the
 * root before a name can be inserted or looked up, and ObShutdown takes the tree apart and frees
 * whatever is left.
 */
#include "kernel/ob.h"

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "base/strings.h"
#include "kernel/handles.h"

// Object types are compared by address only.
struct OBJECT_TYPE {
  zhk::kernel::ObjectKind kind;
};

namespace {
OBJECT_TYPE g_file_type{zhk::kernel::ObjectKind::File};
OBJECT_TYPE g_device_type{zhk::kernel::ObjectKind::Device};
OBJECT_TYPE g_driver_type{zhk::kernel::ObjectKind::Driver};
OBJECT_TYPE g_directory_type{zhk::kernel::ObjectKind::Directory};
OBJECT_TYPE g_link_type{zhk::kernel::ObjectKind::SymbolicLink};
// Threads carry no ObjectHeader, so ObReferenceObjectByHandle recognizes this type by its address
// and by the handle object's KindName, not by this kind.
OBJECT_TYPE g_thread_type{zhk::kernel::ObjectKind::Other};
}  // namespace

POBJECT_TYPE IoFileObjectType = &g_file_type;
POBJECT_TYPE IoDeviceObjectType = &g_device_type;
POBJECT_TYPE IoDriverObjectType = &g_driver_type;
POBJECT_TYPE ObDirectoryObjectType = &g_directory_type;
POBJECT_TYPE ObSymbolicLinkObjectType = &g_link_type;
POBJECT_TYPE PsThreadType = &g_thread_type;

namespace zhk::kernel {
namespace {

constexpr ULONG kHeaderMagic = MakeTag('O', 'b', 'H', 'd');
constexpr ULONG kDirectoryTag = MakeTag('O', 'b', 'D', 'i');
constexpr ULONG kLinkTag = MakeTag('O', 'b', 'S', 'l');
// Resolve makes one pass more than this, so a path may go through 32 links; meeting a 33rd ends
// the lookup as a loop.
constexpr int kMaxLinkDepth = 32;

// Lives in front of every object body, in the same pool block.
struct ObjectHeader {
  ULONG magic = kHeaderMagic;
  ObjectKind kind = ObjectKind::Other;
  // While set, closing the last handle leaves the name in place. ObMakeTemporaryObject clears it.
  bool permanent = false;
  // Starts at 1 for the creator. A name, a handle and each named child of a directory account for
  // one more. It is atomic because Drop lowers it without holding the lock.
  std::atomic<LONG> pointer_count{1};
  LONG handle_count = 0;           // guarded by the name-space lock
  ObjectHeader* parent = nullptr;  // the directory holding the name; guarded by the lock
  std::u16string* name = nullptr;  // the name's own spelling; guarded by the lock
  // Runs when the last reference goes. Drop calls it without a null check, and it has to end by
  // freeing the block, as DestroyDirectory and DestroyLink do through ObFreeObjectBody.
  void (*destroy)(PVOID body) = nullptr;
  // Frees only what the body points to, never the block itself: ObShutdown frees the block right
  // after this call. May be null.
  void (*release)(PVOID body) = nullptr;
  ULONGLONG serial = 0;  // tells a live object from a later one at the same address
};
// The body sits at a fixed 64 bytes past the header, so either address gives the other by plain
// arithmetic. The header can grow up to that size without moving bodies; the assertion catches
// anything larger.
constexpr SIZE_T kHeaderRoom = 64;
static_assert(sizeof(ObjectHeader) <= kHeaderRoom);

// Only computes an address and reads nothing, so the result means something only for bodies made
// by ObCreateObject. Look it up in the live set before reading through it if the pointer came from
// outside.
ObjectHeader* HeaderOf(PVOID body) {
  return reinterpret_cast<ObjectHeader*>(static_cast<char*>(body) - kHeaderRoom);
}
PVOID BodyOf(ObjectHeader* header) { return reinterpret_cast<char*>(header) + kHeaderRoom; }

// The object pointer is backed by the reference that ObInsertObjectName takes, which UnnameLocked
// hands back when it erases the entry.
struct DirectoryEntry {
  std::u16string name;  // as spelt
  ObjectHeader* object;
};
struct DirectoryBody {
  // Held by pointer because the body is zeroed pool memory in which no constructor runs;
  // NewDirectory fills it in. The folded key makes lookups ignore case, while the entry keeps the
  // spelling for listings.
  std::map<std::u16string, DirectoryEntry>* entries;  // by folded name
};
struct LinkBody {
  std::u16string* target;
};

// An object that a handle lookup handed out but that the object manager does not own (a thread):
// the handle table's reference keeps it alive while drivers hold pointers to it.
struct Foreign {
  std::shared_ptr<HandleObject> object;
  // References handed out by ObReferenceObjectByHandle and ObReferenceObject. At zero the entry is
  // erased and its hold on the object ends.
  LONG count = 0;
};

struct ObState {
  std::recursive_mutex mutex;
  // Headers of objects that have been created and not yet freed. Testing an address against this
  // set never touches the memory behind it, so a stale pointer can be checked too.
  std::unordered_set<ObjectHeader*> live;
  std::unordered_map<PVOID, Foreign> foreign;
  ObjectHeader* root = nullptr;
  ULONGLONG next_serial = 1;
};

ObState& State() {
  static ObState* state = new ObState;  // never destroyed: objects may be dropped at exit
  return *state;
}

// Has no entries to dereference when Drop leads here: a named child holds a reference on its
// directory, so a directory's count cannot reach zero before its map is empty.
void ReleaseDirectory(PVOID body) { delete static_cast<DirectoryBody*>(body)->entries; }

void DestroyDirectory(PVOID body) {
  ReleaseDirectory(body);
  ObFreeObjectBody(body);
}

void ReleaseLink(PVOID body) { delete static_cast<LinkBody*>(body)->target; }

void DestroyLink(PVOID body) {
  ReleaseLink(body);
  ObFreeObjectBody(body);
}

// A handle on an object of ours.
class ObjectHandle final : public HandleObject {
 public:
  explicit ObjectHandle(PVOID body);
  ~ObjectHandle() override;
  PVOID Body() override { return body_; }
  const char* KindName() const override;

 private:
  // A raw pointer kept valid by the one pointer reference that the handle owns and its destructor
  // gives back.
  PVOID body_;
  ULONGLONG serial_;
};

const char* KindText(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::Directory:
      return "Directory";
    case ObjectKind::SymbolicLink:
      return "SymbolicLink";
    case ObjectKind::Device:
      return "Device";
    case ObjectKind::Driver:
      return "Driver";
    case ObjectKind::File:
      return "File";
    case ObjectKind::Other:
      break;
  }
  return "Object";
}

const char* ObjectHandle::KindName() const { return KindText(HeaderOf(body_)->kind); }

// Call with the lock held, as it reads the live set. Membership is tested before the header is
// read, and a pointer that fails the test ends in a BugCheck rather than an error status.
ObjectHeader* ValidHeader(ObState& s, PVOID body, const char* what) {
  ObjectHeader* h = HeaderOf(body);
  if (!s.live.count(h)) {
    std::string text = std::string(what) + " called on something that is not a live kernel object";
    BugCheck(text.c_str());
  }
  return h;
}

// Expects a leading backslash and starts behind it. The views point into the caller's string,
// which Resolve relies on to compute offsets. Empty components are kept: "\a\" gives "a" and "",
// which Resolve then rejects as an invalid name.
std::vector<std::u16string_view> SplitComponents(std::u16string_view path) {
  std::vector<std::u16string_view> parts;
  size_t pos = 1;
  while (pos <= path.size()) {
    size_t next = path.find(u'\\', pos);
    if (next == std::u16string_view::npos) next = path.size();
    parts.push_back(path.substr(pos, next - pos));
    pos = next + 1;
  }
  return parts;
}

// Walks `path` from the root. Lock held. On success *out is the object (not referenced).
NTSTATUS Resolve(ObState& s, std::u16string_view input, bool follow_final, ObjectHeader** out,
                 std::u16string* remaining) {
  if (!s.root) return STATUS_OBJECT_PATH_NOT_FOUND;
  std::u16string path(input);
  // Each pass walks the whole path from the root. Meeting a link rewrites the path and starts
  // another pass, so a link's target may itself contain links.
  for (int depth = 0; depth <= kMaxLinkDepth; ++depth) {
    // Checked on each pass, so a link whose target is empty or not absolute fails here as well.
    if (path.empty() || path[0] != u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    ObjectHeader* cur = s.root;
    if (path.size() == 1) {
      *out = cur;
      return STATUS_SUCCESS;
    }
    auto parts = SplitComponents(path);
    bool restarted = false;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (parts[i].empty()) return STATUS_OBJECT_NAME_INVALID;
      bool last = i + 1 == parts.size();
      if (cur->kind != ObjectKind::Directory) {
        // A device ends the walk and the rest of the path is left for it, if the caller asked for
        // the remainder. The offset steps back by one to keep the backslash: in "\Device\Disk\a\b"
        // with a device at Disk, "a" starts at 13, so the remainder is cut from 12 and reads
        // "\a\b".
        if (cur->kind == ObjectKind::Device && remaining) {
          size_t offset = size_t(parts[i].data() - path.data()) - 1;
          *remaining = path.substr(offset);
          *out = cur;
          return STATUS_SUCCESS;
        }
        return STATUS_OBJECT_PATH_NOT_FOUND;
      }
      auto* dir = static_cast<DirectoryBody*>(BodyOf(cur));
      auto it = dir->entries->find(FoldCase(parts[i]));
      if (it == dir->entries->end()) {
        // Tells a missing last component from a missing directory on the way to it.
        // ObInsertObjectName depends on the difference.
        return last ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_OBJECT_PATH_NOT_FOUND;
      }
      ObjectHeader* found = it->second.object;
      // A link in the middle of a path is always followed, since nothing can lie below the link
      // itself. Only for the last component does the caller choose between the link and its
      // target.
      if (found->kind == ObjectKind::SymbolicLink && (!last || follow_final)) {
        std::u16string next = *static_cast<LinkBody*>(BodyOf(found))->target;
        if (!last) {
          size_t offset = size_t(parts[i + 1].data() - path.data()) - 1;
          next += path.substr(offset);
        }
        path = std::move(next);
        restarted = true;
        break;
      }
      cur = found;
    }
    if (!restarted) {
      if (remaining) remaining->clear();
      *out = cur;
      return STATUS_SUCCESS;
    }
  }
  return STATUS_OBJECT_PATH_NOT_FOUND;  // links loop
}

// Takes the name away; answers the references to drop once the lock is released.
void UnnameLocked(ObjectHeader* h, std::vector<ObjectHeader*>* drops) {
  if (!h->parent) return;
  auto* dir = static_cast<DirectoryBody*>(BodyOf(h->parent));
  // Must fold the name just as the insertion did, and must come before the name and parent are
  // cleared, since both are needed to find the entry.
  dir->entries->erase(FoldCase(*h->name));
  drops->push_back(h->parent);
  drops->push_back(h);
  h->parent = nullptr;
  delete h->name;
  h->name = nullptr;
}

void Drop(ObjectHeader* h);

void DropAll(const std::vector<ObjectHeader*>& drops) {
  for (ObjectHeader* h : drops) Drop(h);
}

// Gives back one reference. At zero the header leaves the live set first, so that lookups by
// address stop accepting it, and then the destroy callback runs outside the lock and frees the
// memory. The header must not be touched after this call unless another reference is held.
void Drop(ObjectHeader* h) {
  LONG left = --h->pointer_count;
  if (left > 0) return;
  if (left < 0) BugCheck("ObDereferenceObject: reference count went below zero");
  ObState& s = State();
  {
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    s.live.erase(h);
  }
  h->destroy(BodyOf(h));
}

// Builds the name from the leaf upwards, putting each parent in front: "\Null", then
// "\Device\Null". The root has no parent and so ends the loop, which is why its own name is
// handled separately. An unnamed object gives an empty string.
std::u16string FullNameLocked(ObjectHeader* h) {
  if (h == State().root) return u"\\";
  if (!h->parent) return u"";
  std::u16string path;
  for (ObjectHeader* p = h; p && p->parent; p = p->parent) path = u"\\" + *p->name + path;
  return path;
}

std::u16string FromCounted(PUNICODE_STRING s) {
  if (!s || !s->Buffer) return u"";
  // Length counts bytes, not characters, and the text needs no terminator: a Length of 6 gives 3
  // characters.
  return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

// The absolute name of OBJECT_ATTRIBUTES (RootDirectory + ObjectName).
NTSTATUS NameOf(POBJECT_ATTRIBUTES oa, std::u16string* path) {
  if (!oa || !oa->ObjectName) return STATUS_OBJECT_NAME_INVALID;
  std::u16string name = FromCounted(oa->ObjectName);
  if (oa->RootDirectory) {
    // This shared reference keeps the handle object, and through it the directory, alive until the
    // name is built, even if the handle is closed meanwhile.
    auto object = ReferenceHandle(oa->RootDirectory);
    if (!object) return STATUS_INVALID_HANDLE;
    auto* handle = dynamic_cast<ObjectHandle*>(object.get());
    if (!handle || ObKindOf(handle->Body()) != ObjectKind::Directory) {
      return STATUS_OBJECT_TYPE_MISMATCH;
    }
    std::u16string base = ObObjectName(handle->Body());
    if (base.empty()) return STATUS_OBJECT_PATH_NOT_FOUND;
    // The root's name already ends in a backslash. So "\Device" and "Null" give "\Device\Null",
    // while "\" and "Null" give "\Null" and not "\\Null".
    if (base != u"\\") base += u'\\';
    name = base + name;
  }
  *path = std::move(name);
  return STATUS_SUCCESS;
}

// Consumes a pointer reference the caller holds: only handle_count rises here, and the handle's
// destructor drops the pointer reference. A caller that wants to go on using the body must take
// another one first.
HANDLE NewHandle(PVOID body) {
  ObState& s = State();
  {
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    ++HeaderOf(body)->handle_count;
  }
  return InsertHandle(std::make_shared<ObjectHandle>(body));
}

// Reads the header without the lock, which works because the caller's reference, now the handle's,
// keeps it in place.
ObjectHandle::ObjectHandle(PVOID body) : body_(body), serial_(HeaderOf(body)->serial) {}

// Closing the last handle of an object that is not permanent also removes its name. For a
// directory created with one handle, the count is 2: one for the name and one for the handle.
// Unnaming queues one drop and the handle another, which brings it to 0 and destroys the
// directory.
ObjectHandle::~ObjectHandle() {
  ObState& s = State();
  std::vector<ObjectHeader*> drops;
  {
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    ObjectHeader* h = HeaderOf(body_);
    // Freed by a kernel shutdown while the handle stayed open (its memory may hold another object).
    if (!s.live.count(h) || h->serial != serial_) return;
    if (--h->handle_count == 0 && !h->permanent) UnnameLocked(h, &drops);
    drops.push_back(h);  // the handle's own reference
  }
  DropAll(drops);
}

PVOID NewDirectory() {
  PVOID body = ObCreateObject(ObjectKind::Directory, sizeof(DirectoryBody), kDirectoryTag,
                              DestroyDirectory, ReleaseDirectory);
  if (body)
    static_cast<DirectoryBody*>(body)->entries = new std::map<std::u16string, DirectoryEntry>;
  return body;
}

PVOID NewLink(std::u16string target) {
  PVOID body = ObCreateObject(ObjectKind::SymbolicLink, sizeof(LinkBody), kLinkTag, DestroyLink,
                              ReleaseLink);
  if (body) static_cast<LinkBody*>(body)->target = new std::u16string(std::move(target));
  return body;
}

// Inserts as permanent and then gives up the creation reference, leaving the count at 1 for the
// name alone. Any failure stops the system, as nothing can be looked up without these entries.
void InsertOrDie(PVOID body, std::u16string_view path) {
  if (!body || !NT_SUCCESS(ObInsertObjectName(body, path, true))) {
    BugCheck("object manager: cannot create the standard name space");
  }
  ObDereferenceObject(body);  // the name keeps it
}

NTSTATUS OpenByName(POBJECT_ATTRIBUTES oa, ObjectKind kind, bool follow_final, PHANDLE handle) {
  AssertIrqlAtMost(PASSIVE_LEVEL, "opening a named object");
  if (!handle) return STATUS_INVALID_PARAMETER;
  std::u16string path;
  NTSTATUS status = NameOf(oa, &path);
  if (!NT_SUCCESS(status)) return status;
  PVOID object = nullptr;
  status = ObLookupObject(path, follow_final, &object);
  if (!NT_SUCCESS(status)) return status;
  // The lookup returned a referenced object, so a mismatch has to give that reference back. On
  // success NewHandle takes it over, and nothing is dropped here.
  if (ObKindOf(object) != kind) {
    ObDereferenceObject(object);
    return STATUS_OBJECT_TYPE_MISMATCH;
  }
  *handle = NewHandle(object);
  return STATUS_SUCCESS;
}

}  // namespace

// Returns a body with one reference owned by the caller, or null when the pool is exhausted.
// Header and body share one block, so the caller's size covers the body only.
PVOID ObCreateObject(ObjectKind kind, SIZE_T body_size, ULONG tag, void (*destroy)(PVOID body),
                     void (*release)(PVOID body)) {
  AssertIrqlAtMost(DISPATCH_LEVEL, "ObCreateObject");
  void* block = ExAllocatePoolWithTag(NonPagedPool, kHeaderRoom + body_size, tag);
  if (!block) return nullptr;
  auto* h = new (block) ObjectHeader;
  h->kind = kind;
  h->destroy = destroy;
  h->release = release;
  PVOID body = BodyOf(h);
  // Zeroed so that pointers in the body start out null until the creator fills them in.
  std::memset(body, 0, body_size);
  ObState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  // The serial is taken and the header made live last, once its kind and callbacks are set, so
  // that whoever finds it in the live set sees a finished header.
  h->serial = s.next_serial++;
  s.live.insert(h);
  return body;
}

// The last step of destruction. It leaves the live set alone, so the header must be out of it
// already: Drop erases it first, and ObShutdown clears the whole set. The destructor is called by
// hand because the header was built with placement new in pool memory.
void ObFreeObjectBody(PVOID body) {
  ObjectHeader* h = HeaderOf(body);
  delete h->name;
  h->~ObjectHeader();
  ExFreePool(h);
}

// Accepts any pointer, as it only compares addresses. Foreign objects such as threads answer
// false.
bool ObIsObject(PVOID object) {
  if (!object) return false;
  ObState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  return s.live.count(HeaderOf(object)) != 0;
}

ObjectKind ObKindOf(PVOID object) {
  ObState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  return ValidHeader(s, object, "ObKindOf")->kind;
}

LONG ObPointerCount(PVOID object) {
  ObState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  return ValidHeader(s, object, "ObPointerCount")->pointer_count.load();
}

// An object can have one name at a time, and the root none. The parent directory must exist
// already; missing ones are not created. On success the caller still holds its own reference, and
// the name has added one to the object and one to the parent.
NTSTATUS ObInsertObjectName(PVOID object, std::u16string_view path, bool permanent) {
  AssertIrqlAtMost(PASSIVE_LEVEL, "naming an object");
  if (path.empty() || path[0] != u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
  size_t cut = path.rfind(u'\\');
  std::u16string_view leaf = path.substr(cut + 1);
  if (leaf.empty()) return STATUS_OBJECT_NAME_INVALID;
  // For "\Device\Null" the cut is at 7, giving the parent "\Device" and the leaf "Null". For
  // "\Foo" the cut is at 0 and the parent would be an empty string, which Resolve rejects, so the
  // root is named outright.
  std::u16string parent_path(cut == 0 ? std::u16string_view(u"\\") : path.substr(0, cut));
  ObState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  ObjectHeader* h = ValidHeader(s, object, "ObInsertObjectName");
  if (h->parent || h == s.root) return STATUS_OBJECT_NAME_COLLISION;
  ObjectHeader* parent = nullptr;
  NTSTATUS status = Resolve(s, parent_path, true, &parent, nullptr);
  // Resolve saw the parent's last component as the final one, but to the caller it is a directory
  // on the way, so the status is changed to say that the path is missing.
  if (status == STATUS_OBJECT_NAME_NOT_FOUND) status = STATUS_OBJECT_PATH_NOT_FOUND;
  if (!NT_SUCCESS(status)) return status;
  if (parent->kind != ObjectKind::Directory) return STATUS_OBJECT_PATH_NOT_FOUND;
  auto* dir = static_cast<DirectoryBody*>(BodyOf(parent));
  std::u16string key = FoldCase(leaf);
  if (dir->entries->count(key)) return STATUS_OBJECT_NAME_COLLISION;
  dir->entries->emplace(key, DirectoryEntry{std::u16string(leaf), h});
  h->parent = parent;
  h->name = new std::u16string(leaf);
  h->permanent = permanent;
  // The child's reference on its parent keeps the directory in memory as long as the entry exists,
  // even after the directory has lost its own name and handles.
  ++parent->pointer_count;
  ++h->pointer_count;
  return STATUS_SUCCESS;
}

void ObRemoveObjectName(PVOID object) {
  ObState& s = State();
  std::vector<ObjectHeader*> drops;
  {
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    UnnameLocked(ValidHeader(s, object, "ObRemoveObjectName"), &drops);
  }
  DropAll(drops);
}

std::u16string ObObjectName(PVOID object) {
  ObState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  return FullNameLocked(ValidHeader(s, object, "ObObjectName"));
}

// On success the caller owns a new reference. It is taken under the same lock as the walk, so the
// object cannot be unnamed and freed in between.
NTSTATUS ObLookupObject(std::u16string_view path, bool follow_final_link, PVOID* object,
                        std::u16string* remaining) {
  AssertIrqlAtMost(PASSIVE_LEVEL, "looking up a name");
  ObState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  ObjectHeader* h = nullptr;
  NTSTATUS status = Resolve(s, path, follow_final_link, &h, remaining);
  if (!NT_SUCCESS(status)) return status;
  ++h->pointer_count;
  *object = BodyOf(h);
  return STATUS_SUCCESS;
}

NTSTATUS QueryNameSpaceDirectory(std::u16string_view path, std::vector<NameSpaceEntry>* entries) {
  ObState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  ObjectHeader* h = nullptr;
  NTSTATUS status = Resolve(s, path, true, &h, nullptr);
  if (!NT_SUCCESS(status)) return status;
  if (h->kind != ObjectKind::Directory) return STATUS_OBJECT_TYPE_MISMATCH;
  entries->clear();
  // The map is ordered by folded name, so entries come out sorted without regard to case, each
  // with its original spelling.
  for (auto& [key, entry] : *static_cast<DirectoryBody*>(BodyOf(h))->entries) {
    NameSpaceEntry e;
    e.name = entry.name;
    e.type = FromAnsi(KindText(entry.object->kind));
    if (entry.object->kind == ObjectKind::SymbolicLink) {
      e.link_target = *static_cast<LinkBody*>(BodyOf(entry.object))->target;
    }
    entries->push_back(std::move(e));
  }
  return STATUS_SUCCESS;
}

NTSTATUS QuerySymbolicLink(std::u16string_view path, std::u16string* target) {
  ObState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  ObjectHeader* h = nullptr;
  // Does not follow the final link, since that would lead to the target and not to the link being
  // asked about.
  NTSTATUS status = Resolve(s, path, false, &h, nullptr);
  if (!NT_SUCCESS(status)) return status;
  if (h->kind != ObjectKind::SymbolicLink) return STATUS_OBJECT_TYPE_MISMATCH;
  *target = *static_cast<LinkBody*>(BodyOf(h))->target;
  return STATUS_SUCCESS;
}

std::vector<std::u16string> DumpNameSpace() {
  ObState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  std::vector<std::u16string> lines;
  if (!s.root) return lines;
  struct Walker {
    std::vector<std::u16string>* lines;
    void Walk(ObjectHeader* dir, const std::u16string& prefix) {
      for (auto& [key, entry] : *static_cast<DirectoryBody*>(BodyOf(dir))->entries) {
        std::u16string path = prefix + u"\\" + entry.name;
        std::u16string line = path;
        if (entry.object->kind == ObjectKind::SymbolicLink) {
          line += u" -> " + *static_cast<LinkBody*>(BodyOf(entry.object))->target;
        }
        line += u"  (" + FromAnsi(KindText(entry.object->kind)) + u")";
        lines->push_back(std::move(line));
        if (entry.object->kind == ObjectKind::Directory) Walk(entry.object, path);
      }
    }
  } walker{&lines};
  walker.Walk(s.root, u"");
  return lines;
}

void ObInitialize() {
  ObState& s = State();
  {
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    if (s.root) BugCheck("ObInitialize: the name space exists already");
  }
  PVOID root = NewDirectory();
  if (!root) BugCheck("object manager: no pool for the root directory");
  {
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    // The root must be set before the insertions below, which resolve their parent from it. Its
    // creation reference is kept, and ObShutdown drops it.
    s.root = HeaderOf(root);
  }
  for (const char16_t* dir : {u"\\Device", u"\\Driver", u"\\??", u"\\ObjectTypes"}) {
    InsertOrDie(NewDirectory(), dir);
  }
  InsertOrDie(NewLink(u"\\??"), u"\\DosDevices");
}

ULONG ObShutdown() {
  ObState& s = State();
  // Names first, deepest first, so that every directory empties before it goes.
  std::vector<ObjectHeader*> drops;
  ObjectHeader* root = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    root = s.root;
    if (root) {
      struct Unnamer {
        std::vector<ObjectHeader*>* drops;
        void Walk(ObjectHeader* dir) {
          auto* entries = static_cast<DirectoryBody*>(BodyOf(dir))->entries;
          // Takes the first entry again and again, because UnnameLocked erases from this very map
          // and would invalidate a running iterator. Permanent objects lose their names here too.
          while (!entries->empty()) {
            ObjectHeader* child = entries->begin()->second.object;
            if (child->kind == ObjectKind::Directory) Walk(child);
            UnnameLocked(child, drops);
          }
        }
      } unnamer{&drops};
      unnamer.Walk(root);
    }
    s.root = nullptr;
  }
  DropAll(drops);
  // Gives back the creation reference kept since ObInitialize. If a handle on the root is still
  // open, the root stays live and is freed with the leftovers below.
  if (root) Drop(root);
  // Whatever is left is still referenced by someone: free it without running its I/O.
  std::vector<ObjectHeader*> left;
  std::unordered_map<PVOID, Foreign> foreign;
  {
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    left.assign(s.live.begin(), s.live.end());
    // With the set empty, a handle closed later finds its object gone and returns without touching
    // the freed memory.
    s.live.clear();
    // Moved to a local so that the foreign objects are let go when the function returns, outside
    // the lock. They are not part of the returned count.
    foreign.swap(s.foreign);
  }
  for (ObjectHeader* h : left) {
    if (h->release) h->release(BodyOf(h));
    ObFreeObjectBody(BodyOf(h));
  }
  return ULONG(left.size());
}

HANDLE ObInsertHandle(PVOID object) { return NewHandle(object); }

}  // namespace zhk::kernel

using zhk::kernel::HeaderOf;
using zhk::kernel::ObjectKind;

void ObReferenceObject(PVOID object) {
  auto& s = zhk::kernel::State();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  // Foreign objects are looked up first because they have no header in front of them; ValidHeader
  // would stop on one.
  auto it = s.foreign.find(object);
  if (it != s.foreign.end()) {
    ++it->second.count;
    return;
  }
  ++zhk::kernel::ValidHeader(s, object, "ObReferenceObject")->pointer_count;
}

void ObDereferenceObject(PVOID object) {
  auto& s = zhk::kernel::State();
  // Declared outside the locked block so that the last hold on a foreign object ends only after
  // the lock is released.
  std::shared_ptr<zhk::kernel::HandleObject> released;
  zhk::kernel::ObjectHeader* h = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    auto it = s.foreign.find(object);
    if (it != s.foreign.end()) {
      if (--it->second.count == 0) {
        released = std::move(it->second.object);
        s.foreign.erase(it);
      }
    } else {
      h = zhk::kernel::ValidHeader(s, object, "ObDereferenceObject");
    }
  }
  if (h) zhk::kernel::Drop(h);
  // `released` may destroy a foreign object here, outside the lock.
}

// On success the caller owns a reference and must give it back with ObDereferenceObject. A null
// type accepts any kind of object that has a body. The handle itself may be closed afterwards
// without invalidating the pointer.
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desired_access,
                                   POBJECT_TYPE object_type, KPROCESSOR_MODE access_mode,
                                   PVOID* object, POBJECT_HANDLE_INFORMATION handle_information) {
  auto found = zhk::kernel::ReferenceHandle(handle);
  if (!found) return STATUS_INVALID_HANDLE;
  // Filled in before the type is checked, so a type mismatch leaves these values written as well.
  if (handle_information) {
    handle_information->HandleAttributes = 0;
    handle_information->GrantedAccess = desired_access;
  }
  if (auto* ours = dynamic_cast<zhk::kernel::ObjectHandle*>(found.get())) {
    PVOID body = ours->Body();
    if (object_type && object_type->kind != HeaderOf(body)->kind) {
      return STATUS_OBJECT_TYPE_MISMATCH;
    }
    ObReferenceObject(body);
    *object = body;
    return STATUS_SUCCESS;
  }
  PVOID body = found->Body();
  if (!body) return STATUS_OBJECT_TYPE_MISMATCH;
  if (object_type && object_type != PsThreadType) return STATUS_OBJECT_TYPE_MISMATCH;
  if (object_type == PsThreadType && std::strcmp(found->KindName(), "Thread") != 0) {
    return STATUS_OBJECT_TYPE_MISMATCH;
  }
  auto& s = zhk::kernel::State();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  // Creates the entry on first use; later references to the same body only raise the count. After
  // two calls the count is 2, and the shared reference stored by the first is let go at the second
  // dereference.
  auto& entry = s.foreign[body];
  if (!entry.object) entry.object = found;
  ++entry.count;
  *object = body;
  return STATUS_SUCCESS;
}

NTSTATUS ObReferenceObjectByPointer(PVOID object, ACCESS_MASK desired_access,
                                    POBJECT_TYPE object_type, KPROCESSOR_MODE access_mode) {
  if (object_type && zhk::kernel::ObKindOf(object) != object_type->kind) {
    return STATUS_OBJECT_TYPE_MISMATCH;
  }
  ObReferenceObject(object);
  return STATUS_SUCCESS;
}

void ObMakeTemporaryObject(PVOID object) {
  auto& s = zhk::kernel::State();
  std::vector<zhk::kernel::ObjectHeader*> drops;
  {
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    auto* h = zhk::kernel::ValidHeader(s, object, "ObMakeTemporaryObject");
    h->permanent = false;
    // With handles still open the name stays for now, and closing the last of them removes it.
    // With none open no close would follow, so it is removed at once.
    if (h->handle_count == 0) zhk::kernel::UnnameLocked(h, &drops);
  }
  zhk::kernel::DropAll(drops);
}

NTSTATUS ZwCreateDirectoryObject(PHANDLE directory_handle, ACCESS_MASK desired_access,
                                 POBJECT_ATTRIBUTES object_attributes) {
  zhk::kernel::AssertIrqlAtMost(PASSIVE_LEVEL, "ZwCreateDirectoryObject");
  if (!directory_handle) return STATUS_INVALID_PARAMETER;
  std::u16string path;
  NTSTATUS status = zhk::kernel::NameOf(object_attributes, &path);
  if (!NT_SUCCESS(status)) return status;
  PVOID body = zhk::kernel::NewDirectory();
  if (!body) return STATUS_INSUFFICIENT_RESOURCES;
  bool permanent = (object_attributes->Attributes & OBJ_PERMANENT) != 0;
  status = zhk::kernel::ObInsertObjectName(body, path, permanent);
  // The new directory was made before the collision showed, so it is dropped and the existing one
  // opened instead. The caller then gets a usable handle with STATUS_OBJECT_NAME_EXISTS, or a type
  // mismatch if the name belongs to something other than a directory.
  if (status == STATUS_OBJECT_NAME_COLLISION && (object_attributes->Attributes & OBJ_OPENIF)) {
    ObDereferenceObject(body);
    status =
        zhk::kernel::OpenByName(object_attributes, ObjectKind::Directory, true, directory_handle);
    return NT_SUCCESS(status) ? STATUS_OBJECT_NAME_EXISTS : status;
  }
  if (!NT_SUCCESS(status)) {
    ObDereferenceObject(body);
    return status;
  }
  // The creation reference becomes the handle's.
  *directory_handle = zhk::kernel::NewHandle(body);
  return STATUS_SUCCESS;
}

NTSTATUS ZwOpenDirectoryObject(PHANDLE directory_handle, ACCESS_MASK desired_access,
                               POBJECT_ATTRIBUTES object_attributes) {
  return zhk::kernel::OpenByName(object_attributes, ObjectKind::Directory, true, directory_handle);
}

NTSTATUS ZwCreateSymbolicLinkObject(PHANDLE link_handle, ACCESS_MASK desired_access,
                                    POBJECT_ATTRIBUTES object_attributes, PUNICODE_STRING target) {
  zhk::kernel::AssertIrqlAtMost(PASSIVE_LEVEL, "ZwCreateSymbolicLinkObject");
  if (!link_handle || !target) return STATUS_INVALID_PARAMETER;
  std::u16string path;
  NTSTATUS status = zhk::kernel::NameOf(object_attributes, &path);
  if (!NT_SUCCESS(status)) return status;
  PVOID body = zhk::kernel::NewLink(zhk::kernel::FromCounted(target));
  if (!body) return STATUS_INSUFFICIENT_RESOURCES;
  bool permanent = (object_attributes->Attributes & OBJ_PERMANENT) != 0;
  status = zhk::kernel::ObInsertObjectName(body, path, permanent);
  if (!NT_SUCCESS(status)) {
    ObDereferenceObject(body);
    return status;
  }
  // The creation reference becomes the handle's.
  *link_handle = zhk::kernel::NewHandle(body);
  return STATUS_SUCCESS;
}

NTSTATUS ZwOpenSymbolicLinkObject(PHANDLE link_handle, ACCESS_MASK desired_access,
                                  POBJECT_ATTRIBUTES object_attributes) {
  // The final link is not followed, so that the handle refers to the link itself; following it
  // would reach the target, which is normally of another kind.
  return zhk::kernel::OpenByName(object_attributes, ObjectKind::SymbolicLink, false, link_handle);
}

NTSTATUS ZwQuerySymbolicLinkObject(HANDLE link_handle, PUNICODE_STRING target,
                                   PULONG returned_length) {
  zhk::kernel::AssertIrqlAtMost(PASSIVE_LEVEL, "ZwQuerySymbolicLinkObject");
  PVOID body = nullptr;
  NTSTATUS status = ObReferenceObjectByHandle(link_handle, SYMBOLIC_LINK_QUERY,
                                              ObSymbolicLinkObjectType, KernelMode, &body, nullptr);
  if (!NT_SUCCESS(status)) return status;
  // Copied while the reference is held, because dropping it may free the link and its target
  // string.
  std::u16string text = *static_cast<zhk::kernel::LinkBody*>(body)->target;
  ObDereferenceObject(body);
  ULONG bytes = ULONG(text.size() * sizeof(WCHAR));
  // Set before the size check, so a caller can pass no buffer, get STATUS_BUFFER_TOO_SMALL and
  // learn the size in bytes. The terminator is not counted.
  if (returned_length) *returned_length = bytes;
  if (!target || bytes > target->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(target->Buffer, text.data(), bytes);
  target->Length = USHORT(bytes);
  if (bytes + sizeof(WCHAR) <= target->MaximumLength) target->Buffer[text.size()] = 0;
  return STATUS_SUCCESS;
}

NTSTATUS ZwMakeTemporaryObject(HANDLE handle) {
  PVOID body = nullptr;
  NTSTATUS status = ObReferenceObjectByHandle(handle, DELETE, nullptr, KernelMode, &body, nullptr);
  if (!NT_SUCCESS(status)) return status;
  // A handle on a foreign object also yields a body, but that has no name or header to change, so
  // its reference is returned and the call refused.
  if (!zhk::kernel::ObIsObject(body)) {
    ObDereferenceObject(body);
    return STATUS_OBJECT_TYPE_MISMATCH;
  }
  ObMakeTemporaryObject(body);
  ObDereferenceObject(body);
  return STATUS_SUCCESS;
}
