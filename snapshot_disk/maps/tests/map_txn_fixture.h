// Test fixture of the maps' metadata I/O: the transaction layer's fixture, whose pool control blocks
// may be given name and family tables; the fixture frees them at the end of each test.
#pragma once

#include "snapshot_disk/maps/nametab.h"
#include "snapshot_disk/txn/tests/txn_fixture.h"

namespace maptest {

class MapTxnTest : public txntest::TxnTest {
 protected:
  void ReleasePcbs() override {
    for (auto& pcb : pcbs_) {
      mapNamTabOld(&pcb->NameTable);
      mapFamTabOld(&pcb->FamilyTable);
    }
  }
};

}  // namespace maptest
