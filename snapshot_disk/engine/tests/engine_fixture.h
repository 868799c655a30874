// The map engine's test fixture: the pool layer's fixture with the engine's own pool-level entries
// handed down, so that pools are created, bound, extended and unbound by the real engine.
#pragma once

#include "snapshot_disk/engine/io.h"
#include "snapshot_disk/engine/mapops.h"
#include "snapshot_disk/pool/tests/pool_fixture.h"

namespace enginetest {

class EnginePoolTest : public pooltest::PoolTest {
 protected:
  const PoolMapEntries* MapEntries() override {
    mapRegisterWithLowerLayers();
    return nullptr;
  }
};

}  // namespace enginetest
