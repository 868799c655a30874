// The fixture snap-in of the console tests and its extension, shared by the module and the tests.
//
// The snap-in "Fixture Root" has three node types: the root, folders ("Folder A", "Folder B", scope
// items) and leaves (result items "Item 1" to "Item 3" in Folder A, "Item 4" in Folder B, with a
// "Size" column), a toolbar of three buttons and a menu. The extension is registered under the
// folder node type for NameSpace ("Ext Child" under each folder), ContextMenu ("Ext Task"), ToolBar
// (button 100) and PropertySheet ("Ext Page"). Every call either receives is written to a log.
#pragma once

#include "base/guid.h"

inline constexpr CLSID CLSID_FixtureSnapin = {0x5A1E0001, 0x7C3D, 0x4E21, {0x9A, 0x10, 0x00, 0x11, 0x22, 0x33, 0x44, 0x01}};
inline constexpr CLSID CLSID_FixtureAbout = {0x5A1E0002, 0x7C3D, 0x4E21, {0x9A, 0x10, 0x00, 0x11, 0x22, 0x33, 0x44, 0x02}};
inline constexpr CLSID CLSID_FixtureExtension = {0x5A1E0003, 0x7C3D, 0x4E21, {0x9A, 0x10, 0x00, 0x11, 0x22, 0x33, 0x44, 0x03}};
inline constexpr GUID kFixtureRootType = {0x5A1E0010, 0x7C3D, 0x4E21, {0x9A, 0x10, 0x00, 0x11, 0x22, 0x33, 0x44, 0x10}};
inline constexpr GUID kFixtureFolderType = {0x5A1E0011, 0x7C3D, 0x4E21, {0x9A, 0x10, 0x00, 0x11, 0x22, 0x33, 0x44, 0x11}};
inline constexpr GUID kFixtureLeafType = {0x5A1E0012, 0x7C3D, 0x4E21, {0x9A, 0x10, 0x00, 0x11, 0x22, 0x33, 0x44, 0x12}};

// Page templates.
constexpr int kFixtureManagerPage = 901;
constexpr int kFixtureWizardPage1 = 902;
constexpr int kFixtureWizardPage2 = 903;
constexpr int kFixtureGeneralPage = 904;
constexpr int kFixtureExtPage = 905;

// Exported by the module: the log since the last reset, one call per line.
using PFN_FIXTURELOG = const char* (*)();
using PFN_FIXTURERESET = void (*)();
using PFN_FIXTUREEXTENSIONDECLINES = void (*)(int declines);  // FixtureExtensionDeclines
using PFN_FIXTUREITEMCALL = HRESULT (*)(std::intptr_t cookie);  // FixtureDeleteChildren, FixtureFindSheet
