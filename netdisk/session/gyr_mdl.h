// MDL helpers of the session layer. Callable at or below DISPATCH_LEVEL.
#pragma once

#include "kernel/io.h"

// An MDL for `length` bytes of nonpaged memory at `buffer`. Without a buffer, the MDL and a buffer
// of `length` bytes are allocated as one nonpaged block, the buffer right behind the MDL. nullptr
// when pool is short.
PMDL gyr_mdl_alloc(PVOID buffer, ULONG length);
// Frees an MDL from gyr_mdl_alloc (with its buffer when it was allocated with it).
void gyr_mdl_free(PMDL mdl);
// The sum of the byte counts of an MDL chain.
ULONG gyr_mdl_chain_length(PMDL mdl);
