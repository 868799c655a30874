// Data transfer between a console and its snap-ins: clipboard-format requests (FORMATETC), the storage
// medium that carries the answer (STGMEDIUM), the IDataObject interface, and a stream over a global
// memory block, through which snap-ins write their answers into the block the caller gives them.
#pragma once

#include "com/interfaces.h"
#include "win32/memory.h"

using CLIPFORMAT = WORD;

constexpr DWORD DVASPECT_CONTENT = 1;
constexpr DWORD TYMED_NULL = 0;
constexpr DWORD TYMED_HGLOBAL = 1;
constexpr DWORD TYMED_ISTREAM = 4;

struct DVTARGETDEVICE;

struct FORMATETC {
  CLIPFORMAT cfFormat;
  DVTARGETDEVICE* ptd;
  DWORD dwAspect;
  LONG lindex;
  DWORD tymed;
};
using LPFORMATETC = FORMATETC*;

struct STGMEDIUM {
  DWORD tymed;
  union {
    HGLOBAL hGlobal;
    IStream* pstm;
  };
  IUnknown* pUnkForRelease;
};
using LPSTGMEDIUM = STGMEDIUM*;

struct IEnumFORMATETC;
struct IAdviseSink;
struct IEnumSTATDATA;

inline constexpr IID IID_IDataObject = {0x0000010E, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Slots 3-11.
struct IDataObject : IUnknown {
  static constexpr const IID& kIid = IID_IDataObject;
  // The data in a medium the callee allocates (the caller releases it with ReleaseStgMedium).
  virtual HRESULT GetData(FORMATETC* format, STGMEDIUM* medium) = 0;
  // The data written into the caller's medium (for TYMED_HGLOBAL, the caller's block).
  virtual HRESULT GetDataHere(FORMATETC* format, STGMEDIUM* medium) = 0;
  virtual HRESULT QueryGetData(FORMATETC* format) = 0;
  virtual HRESULT GetCanonicalFormatEtc(FORMATETC* in, FORMATETC* out) = 0;
  virtual HRESULT SetData(FORMATETC* format, STGMEDIUM* medium, BOOL release) = 0;
  virtual HRESULT EnumFormatEtc(DWORD direction, IEnumFORMATETC** formats) = 0;
  virtual HRESULT DAdvise(FORMATETC* format, DWORD flags, IAdviseSink* sink, DWORD* connection) = 0;
  virtual HRESULT DUnadvise(DWORD connection) = 0;
  virtual HRESULT EnumDAdvise(IEnumSTATDATA** advises) = 0;

 protected:
  ~IDataObject() = default;
};
using LPDATAOBJECT = IDataObject*;

// A stream over the global block `block` (a new block when null; the stream then grows it). Writes
// beyond a given block's size fail with STG_E_MEDIUMFULL: a block someone else allocated never moves.
// With `delete_on_release` the block is freed with the stream. E_OUTOFMEMORY, or S_OK and *stream.
HRESULT CreateStreamOnHGlobal(HGLOBAL block, BOOL delete_on_release, IStream** stream);
// The block under a stream made by CreateStreamOnHGlobal (the stream's length is its Stat size).
// E_INVALIDARG for another stream.
HRESULT GetHGlobalFromStream(IStream* stream, HGLOBAL* block);
// Frees what a medium holds: a global block (unless a release object is given, which is released
// instead) or a stream's reference.
void ReleaseStgMedium(STGMEDIUM* medium);
