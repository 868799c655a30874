// The framework's tests are the fixture extension's module: its table and resource handle.
#include "fixture_extension.h"

ZHK_CLUADMEX_EXPORTS(kFixtureTable)
