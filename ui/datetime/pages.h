// The "General" property pages of the two controls. They name their control and hold no settings.
#pragma once

#include "ui/activex/afxctl.h"

namespace zhk::datetime {

// The pages' dialogs, their captions and the text naming the control.
constexpr UINT kDatePageDialog = 100;
constexpr UINT kTimePageDialog = 101;
constexpr UINT kDatePageCaption = 5;
constexpr UINT kTimePageCaption = 6;
constexpr int kPageNameText = 1001;

class CZHKDateEditPropPage final : public COlePropertyPage {
 public:
  static HRESULT Create(IUnknown* outer, REFIID riid, void** object);
  CZHKDateEditPropPage();
};

class CZHKTimeEditPropPage final : public COlePropertyPage {
 public:
  static HRESULT Create(IUnknown* outer, REFIID riid, void** object);
  CZHKTimeEditPropPage();
};

}  // namespace zhk::datetime
