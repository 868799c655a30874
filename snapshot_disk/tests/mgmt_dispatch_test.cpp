// The management request's validation and routing, and the internal status mapping.
#include "front_fixture.h"

using namespace fronttest;

namespace {

using MgmtDispatchTest = FrontTest;

// No pool is created here, so QL_NO_SUCH_POOL proves that a request passed the version and
// operation checks and reached a handler that looks up its pool. Operation 9 shows both sides:
// version 1 answers QL_NO_SUCH_POOL, while versions 0 and 2 answer QL_NOT_SUPPORTED.
TEST_F(MgmtDispatchTest, VersionAndOperationAreChecked) {
  struct Case {
    ULONG version;
    ULONG operation;
    ULONG status;
  };
  const Case cases[] = {
      {2, 9, QL_NOT_SUPPORTED},          {0, 9, QL_NOT_SUPPORTED},
      {1, 21, QL_NOT_SUPPORTED},         {1, 0xFFFFFFFF, QL_NOT_SUPPORTED},
      {1, 0, QL_NOT_SUPPORTED},          {1, 12, QL_NOT_SUPPORTED},
      {1, 18, QL_NOT_SUPPORTED},         {1, 1, QL_NO_SUCH_POOL},
      {1, 2, QL_NO_SUCH_POOL},           {1, 3, QL_NO_SUCH_POOL},
      {1, 4, QL_NO_SUCH_POOL},           {1, 5, QL_NO_SUCH_POOL},
      {1, 6, QL_BAD_UNIT_COUNT},         {1, 7, QL_NO_SUCH_POOL},
      {1, 8, QL_NO_SUCH_POOL},           {1, 19, QL_BAD_UNIT_COUNT},
      {1, 20, QL_NO_SUCH_POOL},          {1, 11, QL_NO_SUCH_POOL},
      {1, 9, QL_NO_SUCH_POOL},           {1, 10, QL_SUCCESS},
  };
  for (const Case& c : cases) {
    QlMgmtRequest request = MakeRequest(c.operation);
    request.version = c.version;
    Result r = SendMgmt(&request);
    // A refused operation still completes the control request with STATUS_SUCCESS and the full
    // size. The refusal itself travels in the status field of the returned request.
    EXPECT_EQ(r.status, STATUS_SUCCESS) << "version " << c.version << " op " << c.operation;
    EXPECT_EQ(r.information, sizeof(QlMgmtRequest));
    EXPECT_EQ(request.status, c.status) << std::hex << "version " << c.version << " op " << c.operation;
  }
}

TEST_F(MgmtDispatchTest, ShortRequestsAreRefusedBeforeAnythingIsRead) {
  struct Case {
    ULONG in;
    ULONG out;
  };
  // Each length is checked on its own: 439 is one byte short of the 440-byte request, and a
  // full-sized partner buffer does not make up for it.
  const Case cases[] = {{0, 440}, {439, 440}, {440, 0}, {440, 439}, {24, 24}, {4, 4096}};
  for (const Case& c : cases) {
    // The extra byte keeps both vectors non-empty when a length is 0. The call below then passes a
    // null pointer for that side.
    std::vector<UCHAR> in(c.in + 1, 0), out(c.out + 1, 0xEE);
    // Rows with room for them carry the first 8 bytes of a real request, so the refusal comes from
    // the length and not from an all-zero header.
    if (c.in >= 8) {
      QlMgmtRequest header = MakeRequest(QlOpGetStats);
      std::memcpy(in.data(), &header, 8);
    }
    Result r = Control(gQlControlDevice, IOCTL_QL_MANAGEMENT, c.in ? in.data() : nullptr, c.in,
                       c.out ? out.data() : nullptr, c.out);
    EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER) << "in " << c.in << " out " << c.out;
    EXPECT_EQ(r.information, 0u);
  }
  // Longer buffers are fine: the request is the first 440 bytes.
  std::vector<UCHAR> big(600, 0);
  QlMgmtRequest header = MakeRequest(QlOpInvalid);
  std::memcpy(big.data(), &header, sizeof header);
  // One buffer serves as input and output. The returned count is the request size, 440, not the
  // 600 bytes offered.
  Result r = Control(gQlControlDevice, IOCTL_QL_MANAGEMENT, big.data(), 600, big.data(), 600);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 440u);
}

TEST_F(MgmtDispatchTest, ManagementReachesTheDispatcherFromADiskDeviceToo) {
  QLCB* pcb = NewPcb();
  QlPoolExtension* pool = MakePool("P", true, pcb);
  QLUCB* disk = MakeDisk(pool, 40, "V", 1 << 20);
  QlMgmtRequest request = MakeRequest(QlOpGetGuidByUnit);
  Result r = Control(disk->DeviceObject, IOCTL_QL_MANAGEMENT, &request, sizeof request, &request,
                     sizeof request);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  // STATUS_SUCCESS together with a status inside the request is the dispatcher's own form of
  // answer, so the disk device must have passed the control on.
  EXPECT_EQ(request.status, QL_NOT_SUPPORTED);
}

// Unlisted values fall back to 0x2000001A, even direct neighbours such as 189 and 11411. A result
// code is not accepted as input either: 292 maps to 0x20000002, but 0x20000002 maps to the
// fallback. Only 0x2000001D maps to itself.
TEST(MapVMSToNTError, EveryPairOfTheTableAndUnknownValues) {
  struct Case {
    ULONG internal;
    ULONG code;
  };
  const Case cases[] = {
      {0x2000001D, 0x2000001D}, {292, 0x20000002},   {140, 0x20000023},   {11410, 0x20000001},
      {11418, 0x20000005},      {11426, 0x20000017}, {11434, 0x2000001B}, {11442, 0x20000018},
      {11450, 0x20000005},      {11458, 0x20000018}, {11466, 0x20000018}, {11474, 0x20000018},
      {11482, 0x20000018},      {11490, 0x20000018}, {11498, 0x20000018}, {11506, 0x20000000},
      {11514, 0x20000018},      {11522, 0x20000019}, {11530, 0x20000022}, {11538, 0x20000001},
      {11546, 0x20000015},      {11554, 0x20000018}, {11562, 0x20000018}, {11570, 0x20000016},
      {11578, 0x20000012},      {11586, 0x20000018}, {11594, 0x20000018}, {11602, 0x20000018},
      {11610, 0x20000018},      {11618, 0x20000018},
      // Units too small for their metadata, or too large for the on-disk fields.
      {676, 0x2000001B},        {11626, 0x20000029}, {188, 0x2000001B},   {244, 0x20000010},
      {11642, 0x20000015},
      // A pool with no complete set of name and family tables.
      {11650, 0x2000001B},
      // Not in the table.
      {0, 0x2000001A},          {1, 0x2000001A},     {189, 0x2000001A},   {11634, 0x2000001A},
      {2096, 0x2000001A},       {11411, 0x2000001A}, {0x20000002, 0x2000001A},
      {0xFFFFFFFF, 0x2000001A},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MapVMSToNTError(c.internal), c.code) << c.internal;
  }
  // The table ends at a pair whose two members are both zero. The 36 pairs equal the mapped rows
  // above, so a pair added to the table fails here until the count is updated.
  size_t pairs = 0;
  while (GlQlErrorMapTable[pairs].Internal != 0 || GlQlErrorMapTable[pairs].Code != 0) ++pairs;
  EXPECT_EQ(pairs, 36u);
}

}  // namespace
