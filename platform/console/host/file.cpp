// Console files: the snap-ins by class id with their saved state, and the views' layout (console.h).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "base/fdio.h"
#include "base/guid.h"
#include "base/strings.h"
#include "console/host/objects.h"
#include "rpc/coding.h"

namespace zhk::console {
namespace {

// Turns a console into one block of bytes and back. Save asks each snap-in that has a persist
// interface for its state, encodes these states and then the views' layout, appends a checksum and
// hands the block to ReplaceWholeFile. Open goes the other way in two stages: Decode checks and
// unpacks the bytes into plain structures, and only when that succeeds are snap-ins created and
// views arranged. The selected scope item travels as positions in the tree, written by PlaceOf and
// resolved by FindPlace, so the snap-ins must be loaded before a selection can be restored.
constexpr uint32_t kMaxSnapins = 64;
// 16 * 1,048,576 = 16,777,216 bytes. Save refuses a larger state, so that it writes none that
// Decode would turn down for its length.
constexpr uint32_t kMaxState = 16u << 20;
constexpr uint32_t kMaxViews = 16;
constexpr uint32_t kMaxPath = 4096;

// The usual reflected CRC-32, one byte per step through a table built on the first call. Save and
// Decode must both use it unchanged, or files already written no longer open.
uint32_t Crc32(const uint8_t* p, std::size_t n) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

struct SavedView {
  int32_t left = 0, top = 0, width = 0, height = 0;
  uint32_t scope_width = 0;
  std::u16string selected;
};

// What Decode fills in. It is kept apart from the live State so that a file found bad halfway has
// touched nothing in the console.
struct SavedConsole {
  std::vector<std::pair<CLSID, std::vector<BYTE>>> snapins;
  std::vector<SavedView> views;
};

// Returns false with the reason in *error; *out may then be partly filled and must be dropped. The
// smallest input let through is 16 bytes: magic 8, version 4, checksum 4.
bool Decode(const std::vector<uint8_t>& bytes, SavedConsole* out, std::string* error) {
  if (bytes.size() < sizeof kConsoleFileMagic + 8 || std::memcmp(bytes.data(), kConsoleFileMagic, 8) != 0) {
    *error = "not a console file";
    return false;
  }
  uint32_t stored = 0;
  std::memcpy(&stored, bytes.data() + bytes.size() - 4, 4);
  if (Crc32(bytes.data(), bytes.size() - 4) != stored) {
    *error = "the file is damaged (checksum)";
    return false;
  }
  // Skips the 8 magic bytes in front and leaves out the 4 checksum bytes at the end, hence 12
  // less.
  rpc::Decoder d(bytes.data() + 8, bytes.size() - 12);
  uint32_t version = 0;
  uint32_t count = 0;
  if (d.GetU32("version", &version) && version != kConsoleFileVersion) {
    *error = "version " + std::to_string(version) + " is not known";
    return false;
  }
  // 20 is the least one snap-in takes: a 16-byte class id and a 4-byte length with no state.
  // Likewise 24 for a view below: five 4-byte numbers and the count of an empty string.
  if (d.GetCount("snap-in count", kMaxSnapins, 20, &count)) {
    for (uint32_t i = 0; i < count && !d.failed(); ++i) {
      CLSID clsid{};
      uint32_t length = 0;
      if (!d.GetBytes("class id", &clsid, sizeof clsid) || !d.GetCount("state length", kMaxState, 1, &length)) break;
      // The buffer is allocated only after the length has been read against kMaxState.
      std::vector<BYTE> state(length);
      if (!d.GetBytes("state", state.data(), length)) break;
      out->snapins.emplace_back(clsid, std::move(state));
    }
  }
  if (!d.failed() && d.GetCount("view count", kMaxViews, 24, &count)) {
    for (uint32_t i = 0; i < count && !d.failed(); ++i) {
      SavedView v;
      uint32_t left = 0, top = 0, width = 0, height = 0;
      if (d.GetU32("left", &left) && d.GetU32("top", &top) && d.GetU32("width", &width) &&
          d.GetU32("height", &height) && d.GetU32("scope width", &v.scope_width) &&
          d.GetString("selected path", kMaxPath, &v.selected)) {
        // The numbers travel as unsigned; the cast brings negative positions back, so 0xFFFFFFF8
        // becomes -8 again.
        v.left = int32_t(left);
        v.top = int32_t(top);
        v.width = int32_t(width);
        v.height = int32_t(height);
        out->views.push_back(std::move(v));
      }
    }
  }
  // The loops above just stop when a read fails; the failure is turned into a message here.
  if (!d.Finish()) {
    *error = d.error();
    return false;
  }
  return true;
}

// A scope item's place: the positions among its siblings from the root down, "0/1/0". Names are not
// kept: a snap-in may name its items after its arguments ("/Computer=").
std::u16string PlaceOf(ScopeItem* item, const std::vector<ScopeItem*>& roots) {
  // Built from the item upwards, each index put in front: the third child of the first root gives
  // "2", then "0/2". A null item gives an empty string.
  std::u16string place;
  for (ScopeItem* at = item; at != nullptr; at = at->parent) {
    const auto& siblings = at->parent != nullptr ? at->parent->children : roots;
    auto index = std::find(siblings.begin(), siblings.end(), at) - siblings.begin();
    place = FromUtf8(std::to_string(index)) + (place.empty() ? u"" : u"/" + place);
  }
  return place;
}

// The item at a place, expanding the way as a user opens the tree; nullptr when it is not there.
ScopeItem* FindPlace(Console::State* s, View* view, const std::u16string& place) {
  const std::vector<ScopeItem*>* level = &s->roots;
  ScopeItem* found = nullptr;
  std::string text = ToUtf8(place);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    std::size_t index = 0;
    auto part = text.substr(start, end - start);
    // Six digits at most keep std::stoul within range, so it cannot throw. Empty parts are refused
    // too, which covers an empty place and a trailing slash.
    if (part.empty() || part.size() > 6 || part.find_first_not_of("0123456789") != std::string::npos) return nullptr;
    index = std::stoul(part);
    // Expansion must come before the index is checked, as it may be what creates the children.
    // level points at the item's own vector, not a copy, so it sees them. For "0/2" root 0 is
    // expanded and its child 2 returned, itself not expanded.
    if (found != nullptr) s->ExpandItem(view, found);
    if (index >= level->size()) return nullptr;
    found = (*level)[index];
    level = &found->children;
    start = end + 1;
  }
  return found;
}

}  // namespace

HRESULT Console::Save(const std::string& path, std::u16string* error) {
  State* s = s_.get();
  if (s->closed) return E_UNEXPECTED;
  std::vector<uint8_t> bytes(kConsoleFileMagic, kConsoleFileMagic + 8);
  rpc::Encoder e(&bytes);
  e.PutU32(kConsoleFileVersion);
  e.PutU32(uint32_t(s->snapins.size()));
  for (auto& snapin : s->snapins) {
    e.PutBytes(&snapin->clsid, sizeof(CLSID));
    std::vector<BYTE> state;
    // A snap-in without this interface is still written, with a state of length 0.
    if (snapin->persist != nullptr) {
      ULARGE_INTEGER room{};
      HRESULT hr = snapin->persist->GetSizeMax(&room);
      if (FAILED(hr)) {
        s->ReportCall(snapin.get(), "IPersistStream::GetSizeMax", hr);
        *error = u"The snap-in " + snapin->Name() + u" cannot tell the size of its state.";
        return hr;
      }
      IStream* stream = nullptr;
      if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &stream))) return E_OUTOFMEMORY;
      hr = snapin->persist->Save(stream, TRUE);
      STATSTG stat{};
      stream->Stat(&stat, STATFLAG_NONAME);
      HGLOBAL block = nullptr;
      GetHGlobalFromStream(stream, &block);
      if (SUCCEEDED(hr) && stat.cbSize.QuadPart > room.QuadPart) {
        // A snap-in that writes more than it announced would overrun a console that trusts it.
        hr = STG_E_MEDIUMFULL;
      }
      if (SUCCEEDED(hr) && stat.cbSize.QuadPart > kMaxState) hr = STG_E_MEDIUMFULL;
      if (SUCCEEDED(hr)) {
        const auto* p = static_cast<const BYTE*>(block);
        // Copied before the Release below, because the stream was created to free its memory with
        // its last reference.
        state.assign(p, p + stat.cbSize.QuadPart);
      }
      stream->Release();
      if (FAILED(hr)) {
        s->ReportCall(snapin.get(), "IPersistStream::Save", hr);
        *error = u"The snap-in " + snapin->Name() + u" could not save its state (" + HResultText(hr) + u").";
        return hr;
      }
    }
    e.PutU32(uint32_t(state.size()));
    e.PutBytes(state.data(), state.size());
  }
  e.PutU32(uint32_t(s->views.size()));
  for (auto& view : s->views) {
    SavedView v;
    // Brings view->saved up to date from the window; without a layout callback the values already
    // held, such as those Open read, are written again.
    if (view->layout) view->layout(&view->saved);
    v.left = view->saved.left;
    v.top = view->saved.top;
    v.width = view->saved.width;
    v.height = view->saved.height;
    // A negative width would wrap to a huge unsigned number, so it is stored as 0.
    v.scope_width = uint32_t(std::max(view->saved.scope_width, 0));
    e.PutU32(uint32_t(v.left));
    e.PutU32(uint32_t(v.top));
    e.PutU32(uint32_t(v.width));
    e.PutU32(uint32_t(v.height));
    e.PutU32(v.scope_width);
    e.PutString(view->selected != nullptr ? PlaceOf(view->selected, s->roots) : u"");
  }
  // The checksum is computed before PutU32 appends it, so it covers everything but itself.
  e.PutU32(Crc32(bytes.data(), bytes.size()));
  // Whole or not at all, and never through a name that someone else could have put beside the file.
  const std::string why = ReplaceWholeFile(path, bytes.data(), bytes.size(), 0644);
  if (!why.empty()) {
    *error = u"The console could not be written to " + FromUtf8(path) + u": " + FromUtf8(why);
    return E_FAIL;
  }
  // Set only after the write succeeded, so a failed save leaves the console tied to its former
  // file.
  s->file = path;
  return S_OK;
}

HRESULT Console::Open(const std::string& path, std::u16string* error) {
  State* s = s_.get();
  // Loads only into a console without snap-ins; nothing is merged.
  if (s->closed || !s->snapins.empty()) return E_UNEXPECTED;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = u"The console file " + FromUtf8(path) + u" cannot be read.";
    return E_FAIL;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  SavedConsole saved;
  std::string why;
  if (bytes.size() > (kMaxSnapins + 1) * std::size_t(kMaxState) || !Decode(bytes, &saved, &why)) {
    *error = u"The console file " + FromUtf8(path) + u" cannot be opened: " + FromUtf8(why);
    return E_FAIL;
  }
  s->file = path;
  // Each snap-in: created, initialised, then its state loaded; then its root and extensions.
  for (auto& [clsid, state] : saved.snapins) {
    HRESULT hr = S_OK;
    Snapin* snapin = s->CreateSnapin(clsid, &state, &hr);
    // A snap-in that could not be created is skipped; the others still load and Open still returns
    // S_OK.
    if (snapin != nullptr) s->FinishSnapin(snapin);
  }
  for (std::size_t i = 0; i < saved.views.size(); ++i) {
    // Views that already exist are reused first; new ones are made only for the remainder.
    if (i >= s->views.size()) NewView();
    View* view = s->views[i].get();
    view->saved = {saved.views[i].left, saved.views[i].top, saved.views[i].width, saved.views[i].height,
                   int32_t(saved.views[i].scope_width)};
    if (!saved.views[i].selected.empty()) {
      ScopeItem* item = FindPlace(s, view, saved.views[i].selected);
      // A place that no longer exists leaves the view's selection as it was.
      if (item != nullptr) s->SelectScope(view, item);
    }
  }
  s->Changed();
  return S_OK;
}

}  // namespace zhk::console
