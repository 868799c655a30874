// The internal statuses as QlApiStatus codes (core/status_map.h).
#include "snapshot_disk/core/status_map.h"

// Internal condition values of the pool and map layers and their QlApiStatus; the first matching
// pair counts. Ended by a zero pair.
const QlErrorMapEntry GlQlErrorMapTable[] = {
    {0x2000001D, 0x2000001D}, {292, 0x20000002},   {140, 0x20000023},   {11410, 0x20000001},
    {11418, 0x20000005},      {11426, 0x20000017}, {11434, 0x2000001B}, {11442, 0x20000018},
    {11450, 0x20000005},      {11458, 0x20000018}, {11466, 0x20000018}, {11474, 0x20000018},
    {11482, 0x20000018},      {11490, 0x20000018}, {11498, 0x20000018}, {11506, 0x20000000},
    {11514, 0x20000018},      {11522, 0x20000019}, {11530, 0x20000022}, {11538, 0x20000001},
    {11546, 0x20000015},      {11554, 0x20000018}, {11562, 0x20000018}, {11570, 0x20000016},
    {11578, 0x20000012},      {11586, 0x20000018}, {11594, 0x20000018}, {11602, 0x20000018},
    {11610, 0x20000018},      {11618, 0x20000018},
    // Units the on-disk fields cannot describe: too small for their metadata, too large to address.
    {676, 0x2000001B},        {11626, 0x20000029},
    // A unit whose membership list does not hold; a bind request that does not describe a pool; a
    // unit whose root-map region has no block left.
    {188, 0x2000001B},        {244, 0x20000010},   {11642, 0x20000015},
    // A pool none of whose units holds a complete set of name and family tables.
    {11650, 0x2000001B},      {0, 0},
};

QlApiStatus MapVMSToNTError(ULONG internal_status) {
  for (const QlErrorMapEntry* e = GlQlErrorMapTable; e->Internal != 0 || e->Code != 0; ++e) {
    if (e->Internal == internal_status) return e->Code;
  }
  return QL_UNKNOWN_ERROR;
}
