// KeloCRes's controls: the fixed answers, the property controls (set refused online, validate allowed),
// and the storage controls, whose disk-info value list is parsed back field by field for a disk with
// two FAT volumes of the node.
#include <gtest/gtest.h>

#include <cstring>

#include "base/strings.h"
#include "cluster/api/proplist.h"
#include "resources/tests/connected_disk_fixture.h"
#include "win32/errors.h"
#include "win32/volume.h"

namespace kelocres_test {
namespace {

using kelo_double::State;
using namespace kelocres;

// Sends control codes through the DLL's function table, as the resource monitor would. Both
// helpers size the buffer to exactly the room under test and fill it with 0xEE, so a test can tell
// bytes the DLL left alone from zeros it wrote.
class ConnectedDiskControls : public ConnectedDiskTest {
 protected:
  // Empty input and a room of 0 go in as null pointers with length 0, which is how the tests ask
  // for a size or leave the input out.
  DWORD Control(RESID id, DWORD code, std::vector<uint8_t> in, std::vector<uint8_t>* out, DWORD room,
                DWORD* returned) {
    out->assign(room, 0xEE);
    return table_->V1Functions.ResourceControl(id, code, in.empty() ? nullptr : in.data(), DWORD(in.size()),
                                               room ? out->data() : nullptr, room, returned);
  }
  // Addresses the type by name, so it needs no resource identifier.
  DWORD TypeControl(DWORD code, std::vector<uint8_t>* out, DWORD room, DWORD* returned) {
    out->assign(room, 0xEE);
    return table_->V1Functions.ResourceTypeControl(u"ZHK Connected Disk", code, nullptr, 0,
                                                   room ? out->data() : nullptr, room, returned);
  }
};

// Copies the bytes, so the offset need not be aligned. Nothing checks the range: at + 4 must not
// pass the end of the buffer.
DWORD U32(const std::vector<uint8_t>& b, size_t at) {
  DWORD v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

TEST_F(ConnectedDiskControls, FixedAnswersAndShortBuffers) {
  RESID id = OpenConn();
  ASSERT_NE(id, nullptr);
  struct Case {
    bool type;
    DWORD code;
    std::vector<DWORD> answer;
  } cases[] = {
      {false, CLUSCTL_RESOURCE_GET_CHARACTERISTICS, {CLUS_CHAR_QUORUM}},
      {false, CLUSCTL_RESOURCE_GET_CLASS_INFO, {1, 0x80000000}},
      {true, CLUSCTL_RESOURCE_TYPE_GET_CHARACTERISTICS, {CLUS_CHAR_QUORUM}},
      {true, CLUSCTL_RESOURCE_TYPE_GET_CLASS_INFO, {1, 0x80000000}},
      {true, CLUSCTL_RESOURCE_TYPE_STORAGE_GET_AVAILABLE_DISKS, {0}},
  };
  for (const auto& c : cases) {
    // The class info answer has two values, so n is 8 and the rooms tried are 12, 7 and 0. The 99
    // shows whether the call set the count at all.
    DWORD n = DWORD(c.answer.size() * 4), returned = 99;
    std::vector<uint8_t> out;
    auto run = [&](DWORD room) {
      return c.type ? TypeControl(c.code, &out, room, &returned) : Control(id, c.code, {}, &out, room, &returned);
    };
    // Four bytes more than needed, so the count must be the answer's size and not the room's.
    ASSERT_EQ(run(n + 4), 0u) << std::hex << c.code;
    EXPECT_EQ(returned, n);
    for (size_t i = 0; i < c.answer.size(); ++i) EXPECT_EQ(U32(out, 4 * i), c.answer[i]) << std::hex << c.code;
    // One byte short is refused with a different error from the property and disk-info controls,
    // which answer ERROR_MORE_DATA and the room needed.
    EXPECT_EQ(run(n - 1), ERROR_INSUFFICIENT_BUFFER) << std::hex << c.code;
    EXPECT_EQ(run(0), ERROR_INSUFFICIENT_BUFFER) << std::hex << c.code;
  }
  std::vector<uint8_t> out;
  DWORD returned = 7;
  EXPECT_EQ(Control(id, CLUSCTL_RESOURCE_UNKNOWN, {}, &out, 0, &returned), 0u);
  EXPECT_EQ(returned, 0u);
  // In the cluster API this error tells the resource monitor that the DLL leaves the code to it,
  // so it is not a failure of the resource.
  EXPECT_EQ(Control(id, CLUSCTL_RESOURCE_DELETE, {}, &out, 0, &returned), ERROR_INVALID_FUNCTION);
  EXPECT_EQ(TypeControl(CLUSCTL_RESOURCE_TYPE_UNKNOWN, &out, 0, &returned), 0u);
  EXPECT_EQ(TypeControl(0x02000191, &out, 0, &returned), ERROR_INVALID_FUNCTION);
}

TEST_F(ConnectedDiskControls, PropertiesEnumeratedReadValidatedAndSet) {
  RESID id = OpenConn();
  std::vector<uint8_t> out;
  DWORD returned = 0;
  // The three properties, in order; a short room answers the room needed.
  ASSERT_EQ(Control(id, CLUSCTL_RESOURCE_ENUM_PRIVATE_PROPERTIES, {}, &out, 4, &returned), ERROR_MORE_DATA);
  DWORD needed = returned;
  ASSERT_EQ(Control(id, CLUSCTL_RESOURCE_ENUM_PRIVATE_PROPERTIES, {}, &out, needed, &returned), 0u);
  // The count is in bytes, hence the division by 2. The names are separated by nulls, so the
  // string is built with its length; otherwise it would end after the first name.
  std::u16string names(reinterpret_cast<const char16_t*>(out.data()), returned / 2);
  size_t server = names.find(u"Server name"), disk = names.find(u"Network disk name"), comment = names.find(u"Comment");
  // A name that is not found gives npos, the largest value, so the two comparisons and the last
  // test together prove that all three are there.
  EXPECT_TRUE(server < disk && disk < comment && comment != std::u16string::npos);
  ASSERT_EQ(Control(id, CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES, {}, &out, 8, &returned), ERROR_MORE_DATA);
  // The room is passed by value before the call writes the count, so the same variable can serve
  // as both.
  ASSERT_EQ(Control(id, CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES, {}, &out, returned, &returned), 0u);
  // The list also holds binary fields; reading it all as UTF-16 is good enough to search for one
  // value.
  std::u16string values(reinterpret_cast<const char16_t*>(out.data()), returned / 2);
  EXPECT_NE(values.find(u"DISK1"), std::u16string::npos);

  auto comment_list = StringProperty(u"Comment", u"first floor");
  // Offline: validate and set work; bad input is refused and changes nothing.
  EXPECT_EQ(Control(id, CLUSCTL_RESOURCE_VALIDATE_PRIVATE_PROPERTIES, {1, 2}, &out, 0, &returned), ERROR_INVALID_DATA);
  EXPECT_EQ(Control(id, CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES, {}, &out, 0, &returned), ERROR_INVALID_DATA);
  EXPECT_EQ(Control(id, CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES, comment_list, &out, 0, &returned), 0u);
  std::u16string value;
  EXPECT_TRUE(GetParam(u"Conn", u"Comment", &value));
  EXPECT_EQ(value, u"first floor");
  // Online: set refused with 5019, validate allowed.
  Attach(3);
  ASSERT_EQ(OnlineAndWait(id, conn_), ClusterResourceOnline);
  // The same list is refused online, passes validation, and is set after Offline, so the refusal
  // comes from the resource's state and not from the input.
  auto server_list = StringProperty(u"Server name", u"OTHER");
  EXPECT_EQ(Control(id, CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES, server_list, &out, 0, &returned), ERROR_RESOURCE_ONLINE);
  EXPECT_EQ(Control(id, CLUSCTL_RESOURCE_VALIDATE_PRIVATE_PROPERTIES, server_list, &out, 0, &returned), 0u);
  // Read after both calls: neither the refused set nor the validation may have stored OTHER.
  EXPECT_TRUE(GetParam(u"Conn", u"Server name", &value));
  EXPECT_EQ(value, u"SRV");
  EXPECT_EQ(table_->V1Functions.Offline(id), 0u);
  EXPECT_EQ(Control(id, CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES, server_list, &out, 0, &returned), 0u);
  EXPECT_TRUE(GetParam(u"Conn", u"Server name", &value));
  EXPECT_EQ(value, u"OTHER");
}

TEST_F(ConnectedDiskControls, DiskInfoValueListOfTwoVolumes) {
  if (zhk::win32::FindSystemTool("mkfs.fat").empty()) GTEST_SKIP() << "dosfstools is not installed";
  // The letters must be defined before MakeFat, which opens the volumes by them.
  ASSERT_TRUE(Define(u"F:", PartitionPath(0, 1)));
  ASSERT_TRUE(Define(u"H:", PartitionPath(0, 2)));
  ASSERT_TRUE(Define(u"K:", PartitionPath(0, 3)));  // no file system: left out
  MakeFat(u"F:", "FIRST");
  MakeFat(u"H:", "SECOND");
  RESID id = OpenConn();
  // The letters become bits of a map, so their order here is lost; the volumes are expected back
  // in alphabetical order, F: before H:.
  Attach(3, "HFK", 0);  // the client driver's disk 0, whose signature is 0x51A0
  std::vector<uint8_t> out;
  DWORD returned = 0;
  // The room is reckoned for all three letters, 28 + 3 * 1128 = 3412, before it is known that K:
  // has no file system. So 3411 bytes are refused although the final answer takes 2284.
  const DWORD room = DiskInfoRoom(3);
  ASSERT_EQ(room, 28u + 3 * 1128);
  EXPECT_EQ(Control(id, CLUSCTL_RESOURCE_STORAGE_GET_DISK_INFO, {}, &out, room - 1, &returned), ERROR_MORE_DATA);
  EXPECT_EQ(returned, room);
  EXPECT_EQ(out[0], 0xEE);  // nothing written
  ASSERT_EQ(Control(id, CLUSCTL_RESOURCE_STORAGE_GET_DISK_INFO, {}, &out, room, &returned), 0u);
  ASSERT_EQ(returned, 28u + 2 * 1128);
  // Each value is a syntax word, a length and its data. The number fills bytes 0 to 11 and the
  // signature 12 to 23; with the closing word of 4 bytes that makes the fixed 28.
  EXPECT_EQ(U32(out, 0), CLUSPROP_SYNTAX_DISK_NUMBER);
  EXPECT_EQ(U32(out, 4), 4u);
  EXPECT_EQ(U32(out, 8), 0u);
  EXPECT_EQ(U32(out, 12), CLUSPROP_SYNTAX_DISK_SIGNATURE);
  EXPECT_EQ(U32(out, 16), 4u);
  EXPECT_EQ(U32(out, 20), 0x51A0u);
  const char16_t* letters[] = {u"F:", u"H:"};
  const char16_t* labels[] = {u"FIRST", u"SECOND"};
  for (int i = 0; i < 2; ++i) {
    // The entries start at 24 and 1152, and the second ends at 2280, where the closing zero word
    // stands.
    size_t at = 24 + size_t(i) * 1128;
    EXPECT_EQ(U32(out, at), CLUSPROP_SYNTAX_PARTITION_INFO);
    // The length leaves out its own 8-byte header: 1128 - 8 = 1120.
    EXPECT_EQ(U32(out, at + 4), 1120u);
    CLUS_PARTITION_INFO p;
    std::memcpy(&p, out.data() + at + 8, sizeof p);
    EXPECT_EQ(p.dwFlags, 0u);  // usable only on NTFS
    EXPECT_EQ(std::u16string(p.szDeviceName), letters[i]);
    EXPECT_EQ(std::u16string(p.szVolumeLabel), labels[i]);
    // The serial number MakeFat hands to mkfs.fat.
    EXPECT_EQ(p.dwSerialNumber, 0xBEEFu);
    EXPECT_EQ(p.rgdwMaximumComponentLength, 255u);
    EXPECT_EQ(p.dwFileSystemFlags, DWORD(FS_CASE_IS_PRESERVED | FS_UNICODE_STORED_ON_DISK));
    EXPECT_EQ(std::u16string(p.szFileSystem), u"FAT");
  }
  EXPECT_EQ(U32(out, returned - 4), 0u);

  // The states: dismounted or unknown answer 15; on its way, nothing is written.
  struct Case {
    ULONG state;  // 0: the query fails
    DWORD result;
  } cases[] = {{5, ERROR_INVALID_DRIVE}, {8, ERROR_INVALID_DRIVE}, {6, 0}, {0, ERROR_INVALID_DRIVE}};
  // The case without a disk comes last because it empties the model. State 6 succeeds with a count
  // of 0, so a caller has to look at the count as well as the result.
  for (const auto& c : cases) {
    if (c.state)
      SetDiskState(c.state);
    else
      State().client_disks.clear();
    returned = 99;
    EXPECT_EQ(Control(id, CLUSCTL_RESOURCE_STORAGE_GET_DISK_INFO, {}, &out, room, &returned), c.result) << c.state;
    EXPECT_EQ(returned, 0u);
  }
}

}  // namespace
}  // namespace kelocres_test
