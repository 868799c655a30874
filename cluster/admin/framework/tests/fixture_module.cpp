// The fixture extension as a module the host loads by class id.
#include "fixture_extension.h"

ZHK_CLUADMEX_EXPORTS(kFixtureTable)

// Besides the six exports: the module's pages alive (every page freed once).
ZHK_COM_EXPORT int CluAdmExFixtureLivePages() { return CFixturePage::live; }
