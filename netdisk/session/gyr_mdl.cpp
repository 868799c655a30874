// MDL helpers (see gyr_mdl.h). Every MDL they make is one pool block of the session layer's tag:
// the MDL alone over the caller's buffer, or the MDL with its buffer behind it.
#include "session/gyr_mdl.h"

#include "session/sm_pool.h"

namespace {

constexpr SIZE_T kMdlRoom = (sizeof(MDL) + 15) & ~SIZE_T(15);  // keeps the buffer behind it aligned

}  // namespace

PMDL gyr_mdl_alloc(PVOID buffer, ULONG length) {
  SIZE_T size = buffer ? MmSizeOfMdl(buffer, length) : kMdlRoom + length;
  auto* block = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPool, size, kSmMdlTag));
  if (!block) return nullptr;
  auto* mdl = reinterpret_cast<PMDL>(block);
  MmInitializeMdl(mdl, buffer ? buffer : block + kMdlRoom, length);
  MmBuildMdlForNonPagedPool(mdl);
  return mdl;
}

void gyr_mdl_free(PMDL mdl) {
  if (mdl) ExFreePoolWithTag(mdl, kSmMdlTag);
}

ULONG gyr_mdl_chain_length(PMDL mdl) {
  ULONG n = 0;
  for (; mdl; mdl = mdl->Next) n += MmGetMdlByteCount(mdl);
  return n;
}
