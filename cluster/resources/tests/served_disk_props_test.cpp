// KeloSRes's controls in process: the codes it answers, "DiskID" validated and set (one served-disk
// resource per disk, the standby moved before the value is stored, no "NewDiskID" left behind), a
// change made elsewhere in the cluster followed by the listen worker, and renames.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "base/strings.h"
#include "cluster/api/proplist.h"
#include "resources/tests/served_disk_fixture.h"
#include "win32/errors.h"

namespace kelosres_test {
namespace {

using kelo_double::Calls;
using kelo_double::State;
using namespace kelosres;

// Drives the resource through its function table and checks each outcome by the returned code and
// bytes, the recorded driver calls, the stored parameters or the log. Control is the common path:
// the two DiskID helpers wrap a one-property list and send it there, while HasNewDiskId reads the
// stored parameters directly. Where a test wants only the calls of one step it clears the call
// list first, because opening a resource that has a DiskID already records a standby start.
class ServedDiskControls : public ServedDiskTest {
 protected:
  // An empty input goes in as a null pointer with size 0. The output vector is zeroed and sized to
  // room before the call, so afterwards its size is still room and not the count returned; callers
  // cut it to returned before comparing whole lists.
  DWORD Control(RESID id, DWORD code, const std::vector<uint8_t>& in, std::vector<uint8_t>* out = nullptr,
                DWORD room = 0, DWORD* returned = nullptr) {
    DWORD ignored = 0;
    if (out) out->assign(room, 0);
    return table_->V1Functions.ResourceControl(id, code, in.empty() ? nullptr : const_cast<uint8_t*>(in.data()),
                                               DWORD(in.size()), out ? out->data() : nullptr, room,
                                               returned ? returned : &ignored);
  }
  DWORD SetDiskId(RESID id, const std::u16string& value) {
    return Control(id, CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES, StringProperty(u"DiskID", value));
  }
  DWORD ValidateDiskId(RESID id, const std::u16string& value) {
    return Control(id, CLUSCTL_RESOURCE_VALIDATE_PRIVATE_PROPERTIES, StringProperty(u"DiskID", value));
  }
  bool HasNewDiskId(const std::u16string& resource) {
    std::u16string v;
    return GetParam(resource, u"NewDiskID", &v);
  }
};

TEST_F(ServedDiskControls, CodesAnswered) {
  CreateServed(u"Disk1", u"F");
  RESID id = Open(u"Disk1");
  ASSERT_NE(id, nullptr);
  std::vector<uint8_t> out;
  // Starts nonzero so that the 0 expected below can only come from the control writing it.
  DWORD returned = 99;
  EXPECT_EQ(Control(id, CLUSCTL_RESOURCE_UNKNOWN, {}, &out, 16, &returned), 0u);
  EXPECT_EQ(returned, 0u);
  EXPECT_EQ(Control(id, CLUSCTL_RESOURCE_GET_CHARACTERISTICS, {}, &out, 4, &returned), 0u);
  EXPECT_EQ(returned, 4u);
  // A four-byte little-endian 2, which exactly fills the room of 4; one byte less is refused
  // below.
  EXPECT_EQ(out, (std::vector<uint8_t>{2, 0, 0, 0}));
  EXPECT_EQ(Control(id, CLUSCTL_RESOURCE_GET_CHARACTERISTICS, {}, &out, 3, &returned), DWORD(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(Control(id, CLUSCTL_RESOURCE_GET_CHARACTERISTICS, {}, nullptr, 0, &returned),
            DWORD(ERROR_INSUFFICIENT_BUFFER));

  std::vector<uint8_t> names = zhk::cluster::PropertyListBuilder::StringValueList({u"DiskID"});
  // Property lists that do not fit answer ERROR_MORE_DATA and report the full size needed, so a
  // caller can retry with that much room. The characteristics answer ERROR_INSUFFICIENT_BUFFER
  // instead.
  EXPECT_EQ(Control(id, CLUSCTL_RESOURCE_ENUM_PRIVATE_PROPERTIES, {}, &out, 4, &returned), DWORD(ERROR_MORE_DATA));
  EXPECT_EQ(returned, names.size());
  EXPECT_EQ(Control(id, CLUSCTL_RESOURCE_ENUM_PRIVATE_PROPERTIES, {}, &out, 256, &returned), 0u);
  out.resize(returned);
  EXPECT_EQ(out, names);

  std::vector<uint8_t> all = StringProperty(u"DiskID", u"F");
  EXPECT_EQ(Control(id, CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES, {}, &out, 8, &returned), DWORD(ERROR_MORE_DATA));
  EXPECT_EQ(returned, all.size());
  EXPECT_EQ(Control(id, CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES, {}, &out, 256, &returned), 0u);
  out.resize(returned);
  EXPECT_EQ(out, all);

  for (DWORD code : {0x01000029u, 0x0140005Eu, 0x12345678u}) EXPECT_EQ(Control(id, code, {}), DWORD(ERROR_INVALID_FUNCTION));

  // Deletion leaves standby on the disk and lets the cluster go on.
  kelo_double::ClearCalls();
  // The result is the same as for an unhandled code although the handler has acted, so only the
  // stop call and the log line prove that it ran.
  EXPECT_EQ(Control(id, CLUSCTL_RESOURCE_DELETE, {}), DWORD(ERROR_INVALID_FUNCTION));
  EXPECT_EQ(Calls("KeloStopService"), std::vector<std::string>{"KeloStopService F NULL 4"});
  EXPECT_TRUE(Logged(HandleOf(u"Disk1"), u"Resource deletion.\n"));

  // The type's controls.
  auto type = [&](DWORD code, DWORD room, DWORD* got) {
    // Refills the buffer shared with the checks above; a room of 0 also sends a null pointer.
    out.assign(room, 0);
    return table_->V1Functions.ResourceTypeControl(u"ZHK Served Disk", code, nullptr, 0, room ? out.data() : nullptr,
                                                   room, got);
  };
  EXPECT_EQ(type(CLUSCTL_RESOURCE_TYPE_UNKNOWN, 0, &returned), 0u);
  EXPECT_EQ(type(CLUSCTL_RESOURCE_TYPE_GET_CHARACTERISTICS, 4, &returned), 0u);
  EXPECT_EQ(out, (std::vector<uint8_t>{2, 0, 0, 0}));
  EXPECT_EQ(type(CLUSCTL_RESOURCE_TYPE_GET_CHARACTERISTICS, 2, &returned), DWORD(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(type(CLUSCTL_RESOURCE_TYPE_ENUM_PRIVATE_PROPERTIES, 256, &returned), 0u);
  out.resize(returned);
  EXPECT_EQ(out, names);
  EXPECT_EQ(type(0x02000081, 256, &returned), DWORD(ERROR_INVALID_FUNCTION));
}

TEST_F(ServedDiskControls, ValidateAndSetKeepOneResourcePerDisk) {
  CreateServed(u"Disk1", u"F");
  // Without a DiskID this resource enters no standby at Open, which is why a single start is
  // expected after the loop.
  CreateServed(u"Disk2", nullptr);
  RESID one = Open(u"Disk1"), two = Open(u"Disk2");
  ASSERT_TRUE(one && two);
  struct Case {
    const char* what;
    // Raw bytes, so that broken lists can be given too: three bytes are too few for the leading
    // DWORD count, and {1, 0, 0, 0, 9, 9} announces one property but has only two bytes after the
    // count.
    std::vector<uint8_t> in;
    DWORD result;
  } cases[] = {
      {"a letter of another resource's disk", StringProperty(u"DiskID", u"F"), ERROR_BUSY},
      {"another letter of that disk", StringProperty(u"DiskID", u"H:"), ERROR_BUSY},
      {"a letter without a disk", StringProperty(u"DiskID", u"Z"), ERROR_INVALID_DRIVE},
      {"two letters", StringProperty(u"DiskID", u"GH"), ERROR_INVALID_PARAMETER},
      {"a trailing backslash", StringProperty(u"DiskID", u"G:\\"), ERROR_INVALID_PARAMETER},
      {"a number", [] { zhk::cluster::PropertyListBuilder b; b.AddDword(u"DiskID", 7); return b.Finish(); }(),
       ERROR_INVALID_PARAMETER},
      {"a short list", {0, 0, 0}, ERROR_INVALID_DATA},
      {"a malformed list", {1, 0, 0, 0, 9, 9}, ERROR_INVALID_DATA},
      {"a free disk", StringProperty(u"DiskID", u"G"), 0},
  };
  // Disk1 holds F throughout. H: is refused as well because the comparison is by disk, not by
  // letter.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Control(two, CLUSCTL_RESOURCE_VALIDATE_PRIVATE_PROPERTIES, c.in), c.result);
    EXPECT_FALSE(HasNewDiskId(u"Disk2"));
  }
  // The two are Disk1's stored F and the value proposed for Disk2.
  EXPECT_TRUE(Logged(HandleOf(u"Disk2"), u"idOccurences = 2.\n"));
  EXPECT_TRUE(Logged(HandleOf(u"Disk2"), u"enumResources: unable to get disk number.\n"));
  EXPECT_EQ(Calls("KeloStartService").size(), 1u);  // Disk1's standby only: validation changes nothing

  // Setting moves the standby before the value is stored.
  kelo_double::ClearCalls();
  EXPECT_EQ(SetDiskId(two, u"G"), 0u);
  // The last field is 2 when a service is started on standby; Online passes 1.
  EXPECT_EQ(Calls("KeloStartService"), std::vector<std::string>{"KeloStartService G 0 Disk2 0 2"});
  std::u16string v;
  EXPECT_TRUE(GetParam(u"Disk2", u"DiskID", &v));
  EXPECT_EQ(v, u"G");
  EXPECT_FALSE(HasNewDiskId(u"Disk2"));
  // Its own value again counts twice, and a taken disk is refused; nothing is left behind.
  EXPECT_EQ(SetDiskId(two, u"G"), DWORD(ERROR_BUSY));
  EXPECT_EQ(SetDiskId(two, u"F:"), DWORD(ERROR_BUSY));
  EXPECT_FALSE(HasNewDiskId(u"Disk2"));
  EXPECT_TRUE(GetParam(u"Disk2", u"DiskID", &v));
  EXPECT_EQ(v, u"G");

  // Online refuses changes.
  ASSERT_EQ(OnlineAndWait(two, HandleOf(u"Disk2")), ClusterResourceOnline);
  EXPECT_EQ(ValidateDiskId(two, u"G"), DWORD(ERROR_RESOURCE_ONLINE));
  // G is Disk2's own value, which gave ERROR_BUSY while offline; the different answer shows that
  // the online check comes before the count.
  EXPECT_EQ(SetDiskId(two, u"G"), DWORD(ERROR_RESOURCE_ONLINE));
}

TEST_F(ServedDiskControls, StandbyMovesFromOneDiskToAnother) {
  CreateServed(u"Disk2", u"G");
  RESID two = Open(u"Disk2");
  ASSERT_NE(two, nullptr);
  kelo_double::ClearCalls();
  EXPECT_EQ(SetDiskId(two, u"F"), 0u);
  // The prefix "KeloSt" matches both start and stop calls, so their relative order is checked: the
  // new disk gets its standby before the old one loses it.
  EXPECT_EQ(Calls("KeloSt"), (std::vector<std::string>{"KeloStartService F 0 Disk2 0 2", "KeloStopService G NULL 4"}));
  {
    // The listen worker, told of the change, reads the value again and replaces the string.
    auto* rec = static_cast<ServedDiskResource*>(two);
    // Another thread may replace the string, so it is read under the record's lock; the inner
    // block releases the lock before the next control.
    std::lock_guard lock(rec->lock);
    EXPECT_EQ(rec->params.DiskID, std::u16string(u"F"));
  }

  // The old standby cannot be left: the new one goes again and the value stays.
  State().fail["KeloStopService"] = 0xC0000001;
  kelo_double::ClearCalls();
  // The driver status 0xC0000001 set above is mapped to error 1.
  EXPECT_EQ(SetDiskId(two, u"G"), 1u);
  EXPECT_EQ(Calls("KeloSt"), (std::vector<std::string>{"KeloStartService G 0 Disk2 0 2", "KeloStopService F NULL 4",
                                                       "KeloStopService G NULL 4"}));
  std::u16string v;
  EXPECT_TRUE(GetParam(u"Disk2", u"DiskID", &v));
  EXPECT_EQ(v, u"F");
  EXPECT_TRUE(Logged(HandleOf(u"Disk2"), u"Unable to stop existing standby. Error: 1.\n"));

  // The new standby is refused: nothing moves.
  State().fail = {{"KeloStartService", 0xC000009A}};
  kelo_double::ClearCalls();
  // 0xC000009A maps to 1450. The start comes first, so its failure leaves the standby on F
  // untouched.
  EXPECT_EQ(SetDiskId(two, u"G"), 1450u);
  EXPECT_EQ(Calls("KeloStopService"), std::vector<std::string>{});
  EXPECT_TRUE(GetParam(u"Disk2", u"DiskID", &v));
  EXPECT_EQ(v, u"F");
  EXPECT_FALSE(HasNewDiskId(u"Disk2"));
}

// A DiskID changed elsewhere in the cluster (another node's control, written straight into the
// cluster registry here) moves the standby of the open resource.
TEST_F(ServedDiskControls, ListenWorkerFollowsChangesMadeElsewhere) {
  CreateServed(u"Disk2", u"G");
  RESID two = Open(u"Disk2");
  ASSERT_NE(two, nullptr);
  auto* rec = static_cast<ServedDiskResource*>(two);
  // Writing before the worker listens would lose the change, and the waits below would then fail.
  ASSERT_TRUE(Eventually([&] {  // the worker listens (changes before that are not its to see)
    std::lock_guard lock(rec->lock);
    return rec->port != nullptr;
  }));
  kelo_double::ClearCalls();
  SetParam(u"Disk2", u"DiskID", u"F");
  // The stop is the second of the two calls, so once it is seen the start has been recorded too.
  // The streamed lambda runs only on failure, to print the log and calls.
  ASSERT_TRUE(Eventually([] { return Calls("KeloStopService").size() == 1; })) << [&] {
    std::string all;
    for (auto& l : LogLines(HandleOf(u"Disk2"))) all += zhk::ToUtf8(l);
    for (auto& l : Calls()) all += l + "\n";
    return all;
  }();
  EXPECT_EQ(Calls("KeloSt"), (std::vector<std::string>{"KeloStartService F 0 Disk2 0 2", "KeloStopService G NULL 4"}));
  ASSERT_TRUE(Eventually([&] {
    // Taken anew for each try and released between tries, so the worker can get in to replace the
    // string.
    std::lock_guard lock(static_cast<ServedDiskResource*>(two)->lock);
    return std::u16string_view(static_cast<ServedDiskResource*>(two)->params.DiskID) == u"F";
  }));
  // An online resource keeps its disk.
  ASSERT_EQ(OnlineAndWait(two, HandleOf(u"Disk2")), ClusterResourceOnline);
  std::lock_guard lock(static_cast<ServedDiskResource*>(two)->lock);
  // Called directly with the record's lock held. The stored value is still F, so the refusal comes
  // from the online state alone.
  EXPECT_EQ(KeloSrvcReadDiskID(static_cast<ServedDiskResource*>(two)), DWORD(ERROR_RESOURCE_ONLINE));
}

TEST_F(ServedDiskControls, Renames) {
  CreateServed(u"Disk1", u"F");
  RESID id = Open(u"Disk1");
  ASSERT_NE(id, nullptr);
  auto rename = [&](const std::u16string& to) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(to.c_str());
    // The size is in bytes: "UpPlain" gives (7 + 1) * 2 = 16.
    std::vector<uint8_t> in(bytes, bytes + (to.size() + 1) * sizeof(char16_t));  // with its terminator
    return Control(id, CLUSCTL_RESOURCE_SET_NAME, in);
  };
  // The cluster has renamed the resource before the DLL hears of it: resources of the new names.
  const std::u16string name24(24, u'N'), name25(25, u'M');
  // "Up" exists so that the unterminated name further down is refused for its form and not as
  // unknown.
  for (const auto& n : {name24, name25, std::u16string(u"Up")}) CreateServed(n, nullptr);
  // ERROR_INVALID_FUNCTION is the accepting answer here, as for deletion. State 3 in the log is
  // ClusterResourceOffline, looked up under the new name.
  EXPECT_EQ(rename(name24), DWORD(ERROR_INVALID_FUNCTION));
  EXPECT_TRUE(Logged(HandleOf(u"Disk1"), u"canChangeName: state of resource '" + name24 + u"' is 00000003.\n"));
  // 24 characters pass and 25 do not, which fixes the limit.
  EXPECT_EQ(rename(name25), DWORD(ERROR_INVALID_SERVICENAME));
  EXPECT_EQ(rename(u"Nowhere"), DWORD(ERROR_RESOURCE_NOT_FOUND));
  EXPECT_EQ(Control(id, CLUSCTL_RESOURCE_SET_NAME, {'U', 0, 'p', 0}), DWORD(ERROR_INVALID_PARAMETER));  // no terminator
  // Online: refused.
  HGROUP group = CreateClusterGroup(cluster_, u"Other");
  HRESOURCE up = CreateClusterResource(group, u"UpPlain", u"Plain", 0);
  ASSERT_NE(up, nullptr);
  ASSERT_EQ(OnlineClusterResource(up), 0u);
  // Closing the handle leaves the resource online, and the refusal below depends on that: Disk1
  // itself was never brought online, so it is the state found under the new name that counts.
  CloseClusterResource(up);
  CloseClusterGroup(group);
  EXPECT_EQ(rename(u"UpPlain"), DWORD(ERROR_RESOURCE_ONLINE));
}

}  // namespace
}  // namespace kelosres_test
