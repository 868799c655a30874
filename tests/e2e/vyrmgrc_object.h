// The management object as a program of a node gets it: the module registered in the node's registry,
// the COM library initialised, the object created through it with two of its interfaces.
#pragma once

#include <gtest/gtest.h>

#include "client/cluster_binding.h"
#include "client/vyrmgrc.h"
#include "com/objbase.h"

namespace zhk::e2e {

struct ManagementObject {
  // Registers the module and creates the object (this process's node store is the node's).
  void Create() {
    ASSERT_EQ(com::RegisterServerModule(ZHK_VYRMGRC_MODULE), S_OK) << com::LastLoadError();
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    com = true;
    MULTI_QI qi[2] = {{&IID_IDurivivozu2, nullptr, 0}, {&IID_IQuilletMgr, nullptr, 0}};
    ASSERT_EQ(CoCreateInstanceEx(CLSID_Durivivozu, nullptr, CLSCTX_INPROC_SERVER, nullptr, 2, qi), S_OK);
    vyr = static_cast<IDurivivozu2*>(qi[0].pItf);
    ql = static_cast<IQuilletMgr*>(qi[1].pItf);
  }
  // Releases the object, the COM library and the cluster API the object bound.
  void Release() {
    if (ql) ql->Release();
    if (vyr) vyr->Release();
    ql = nullptr;
    vyr = nullptr;
    if (com) CoUninitialize();
    com = false;
    clusbind::UnloadClusterApi();
  }

  bool com = false;
  IDurivivozu2* vyr = nullptr;
  IQuilletMgr* ql = nullptr;
};

}  // namespace zhk::e2e
