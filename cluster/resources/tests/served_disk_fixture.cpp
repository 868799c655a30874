/*
 * Adds drive letters to the base test node and writes the cluster registry values a served-disk
 * test varies: a resource's DiskID, the type's ClientList and the quorum resource. The helpers
 * work through cluster_, so SetUp must have succeeded first.
 */
#include "resources/tests/served_disk_fixture.h"

namespace kelosres_test {

void ServedDiskTest::SetUp() {
  ResourceDllTest::SetUp();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Define(u"F:", PartitionPath(0, 1)));
  ASSERT_TRUE(Define(u"H:", PartitionPath(0, 2)));
  ASSERT_TRUE(Define(u"G:", PartitionPath(1, 1)));
}

void ServedDiskTest::CreateServed(const std::u16string& name, const char16_t* disk_id) {
  // Comes first because SetParam opens the resource by name.
  CreateResource(name);
  if (disk_id) SetParam(name, u"DiskID", disk_id);
}

void ServedDiskTest::SetClientList(const char16_t* value) {
  HKEY root = GetClusterKey(cluster_, KEY_ALL_ACCESS), key = nullptr;
  ASSERT_EQ(ClusterRegCreateKey(root, u"ResourceTypes\\ZHK Served Disk\\Parameters", 0, KEY_ALL_ACCESS, nullptr, &key,
                                nullptr),
            0);
  if (value)
    SetSz(key, u"ClientList", value);
  else
    ClusterRegDeleteValue(key, u"ClientList");
  ClusterRegCloseKey(key);
  ClusterRegCloseKey(root);
}

void ServedDiskTest::SetQuorum(DWORD signature) {
  HGROUP group = OpenClusterGroup(cluster_, zhk::cluster::kClusterGroupName);
  HRESOURCE r = CreateClusterResource(group, u"Quorum Disk", u"Plain", 0);
  ASSERT_NE(r, nullptr);
  CloseClusterResource(r);
  CloseClusterGroup(group);
  // The signature is stored before the Quorum key names this resource, so the quorum never points
  // at a disk without one.
  SetParam(u"Quorum Disk", u"Signature", signature);
  HKEY root = GetClusterKey(cluster_, KEY_ALL_ACCESS), quorum = nullptr;
  ASSERT_EQ(ClusterRegCreateKey(root, u"Quorum", 0, KEY_ALL_ACCESS, nullptr, &quorum, nullptr), 0);
  SetSz(quorum, u"Resource", u"Quorum Disk");
  ClusterRegCloseKey(quorum);
  ClusterRegCloseKey(root);
}

}  // namespace kelosres_test
