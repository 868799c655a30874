// The management object made in this process's own module (no COM library), connected to a node.
#pragma once

#include <gtest/gtest.h>

#include "client/durivivozu.h"

namespace zhk::e2e {

// Makes the object and its IQuilletMgr (the caller releases both) and connects it to `node`, which
// must be a cluster member or not as `member` says.
inline void ConnectManagementObject(const WCHAR* node, bool member, IDurivivozu2** vyr, IQuilletMgr** ql) {
  void* object = nullptr;
  ASSERT_EQ(vyrmgrc::CDurivivozu::Create(nullptr, IID_IDurivivozu2, &object), S_OK);
  *vyr = static_cast<IDurivivozu2*>(object);
  ASSERT_EQ((*vyr)->QueryInterface(IID_IQuilletMgr, &object), S_OK);
  *ql = static_cast<IQuilletMgr*>(object);
  LONG is_member = 0;
  ULONG rc = 1;
  ASSERT_EQ((*vyr)->MVyrConnect(node, &is_member, 0, &rc), S_OK) << std::hex << rc;
  ASSERT_EQ(is_member, member ? 1 : 0);
}

}  // namespace zhk::e2e
