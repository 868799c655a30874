// The cluster administrator stand-in (zhk-cluadmin's core, hosted in-process by tests): the tree of a
// cluster's groups and resources, a resource's property sheet with the host's "General" page and the
// pages of the extensions its type lists in "AdminExtensions", and the New Resource wizard.
//
// Extensions are created in process through the COM stand-in by class id and called with a data
// object answering the four host interfaces and a callback taking the pages (ui/cluadmin/cluadmex.h).
// Every call the host makes or receives is recorded in its call log, and its objects count their
// references (LiveHostObjects).
#pragma once

#include <string>
#include <vector>

#include "ui/cluadmin/cluadmex.h"

namespace zhk::cluadmin {

// The host's "General" page and its controls.
constexpr int IDD_HOST_GENERAL = 7101;
constexpr int IDC_GEN_NAME = 7111, IDC_GEN_TYPE = 7112, IDC_GEN_GROUP = 7113, IDC_GEN_OWNER = 7114,
              IDC_GEN_STATE = 7115;
// The wizard's pages: name, type and group; possible owners; dependencies (names separated by ',').
constexpr int IDD_WIZ_NAME = 7102, IDD_WIZ_OWNERS = 7103, IDD_WIZ_DEPENDENCIES = 7104;
constexpr int IDC_WIZ_NAME = 7121, IDC_WIZ_TYPE = 7122, IDC_WIZ_GROUP = 7123, IDC_WIZ_OWNERS = 7124,
              IDC_WIZ_DEPENDENCIES = 7125;
// The main window's tree and buttons.
constexpr int IDD_HOST_MAIN = 7100;
constexpr int IDC_MAIN_TREE = 7131, IDC_MAIN_PROPERTIES = 7132, IDC_MAIN_NEW = 7133;

// One resource as the tree shows it.
struct ResourceRow {
  std::u16string name, type, group, owner;
  LONG state = ClusterResourceStateUnknown;
};
struct GroupRow {
  std::u16string name, owner;
  LONG state = ClusterGroupStateUnknown;
  std::vector<ResourceRow> resources;
};
// The groups of the cluster with their resources, in the cluster's order; 0 or the first failure.
DWORD ReadClusterTree(HCLUSTER cluster, std::vector<GroupRow>* groups);
// The tree's lines: a group, then its resources indented ("  NAME (TYPE): STATE on OWNER").
std::vector<std::u16string> TreeLines(const std::vector<GroupRow>& groups);
std::u16string ResourceStateText(LONG state);

// The class ids in "AdminExtensions" of the type (none when the value or the type is absent).
std::vector<CLSID> AdminExtensionsOf(HCLUSTER cluster, const std::u16string& type);

// What the host records: one line per call it makes or receives, e.g. "CreatePropertySheetPages
// {id} -> 0x80004001", "AddPropertySheetPage", "GetObjectCount -> 2".
std::vector<std::string>& CallLog();
// Host objects (data objects, callbacks) alive.
LONG LiveHostObjects();

// Loads the host's dialog templates (once).
void RegisterHostResources();

// The property sheet of the resources named (one or more selected), modal over `parent`: the host's
// "General" page of the first, then the pages of each extension of its type. The answer is
// PropertySheetW's (-1 when a resource cannot be opened: its error in the call log).
INT_PTR ShowResourceProperties(HCLUSTER cluster, const std::vector<std::u16string>& resources, HWND parent);

// The main window, modal over `parent` until it is closed: the tree of groups and resources (read
// again every 2 s, the chosen line kept), "Properties..." for the chosen resource (a resource that
// cannot be opened is told) and "New Resource...".
void ShowClusterWindow(HCLUSTER cluster, HWND parent);

// The New Resource wizard, modal over `parent`. On leaving the host's pages the resource is created
// (offline) with its possible owners and dependencies, and the extensions of its type add their
// pages; Finish keeps it, Cancel deletes it. 1 after Finish, 0 after Cancel.
INT_PTR RunNewResourceWizard(HCLUSTER cluster, HWND parent);

}  // namespace zhk::cluadmin
