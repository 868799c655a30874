// The fixture extension: one page for the resource type "ZHK Fixture Type" (a type without a DLL)
// whose table holds all five formats, with a checked number field and a required text field. The
// fixture module (CluAdmExFixture, "libCluAdmExFixture.so") and the framework's tests build it.
#pragma once

#include "framework/base_page.h"

// {C1A2D3E4-0F10-4A5B-8C9D-7E6F50413201}
inline constexpr CLSID CLSID_CluAdmExFixture = {0xC1A2D3E4, 0x0F10, 0x4A5B, {0x8C, 0x9D, 0x7E, 0x6F, 0x50, 0x41, 0x32, 0x01}};
inline constexpr const char16_t* kFixtureType = u"ZHK Fixture Type";
inline constexpr const char16_t* kFixtureProgId = u"CLUADMEX.FixtureEx";
inline constexpr const char16_t* kFixtureDescription = u"Cluster Administrator Fixture Extension (FixtureEx) 1.0";

// Controls of the fixture page.
constexpr int IDC_FX_TEXT = 1010;        // "Text" (required)
constexpr int IDC_FX_TEXT_LABEL = 1011;  // "&Server name:"
constexpr int IDC_FX_COUNT = 1012;       // "Count": 1 to 1000
constexpr int IDC_FX_PATH = 1013;        // "Path" (expandable string)
constexpr int IDC_FX_LEVEL = 1014;       // "Level": signed, -2147483648 to 100

class CFixturePage : public CBasePropertyPage {
 public:
  CFixturePage();
  static CBasePropertyPage* Make();

  // The values, as the table holds them.
  CPropertyValue text, count, blob, path, names, level;
  CPropertyValue prev_text, prev_count, prev_blob, prev_path, prev_names, prev_level;
  // Properties not in the table, as ParseUnknownProperty saw them.
  std::vector<std::u16string> unknown;
  // Pages alive (every page freed once).
  static int live;

  const CObjectProperty* PropertyTable() const override { return table_; }
  int PropertyCount() const override { return 6; }
  DWORD ParseUnknownProperty(const char16_t* name, DWORD format, const BYTE* data, DWORD size) override;
  ~CFixturePage() override;

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  BOOL OnCommand(WPARAM wparam, LPARAM lparam) override;

 private:
  CObjectProperty table_[6];
  CStringW text_field_, path_field_;
};

void RegisterFixtureResources(HINSTANCE module);
extern const CluAdmExTable kFixtureTable;
