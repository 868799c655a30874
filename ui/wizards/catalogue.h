// The catalogue's items: a job (CWbxJobItem) or one of its processes (CWbxProcItem), each a bag of
// named properties under a 16-bit id the job builders choose. Start-up keeps the catalogue
// (CZHKWizApp::NewJobItem, NewProcItem, FindItem); the job property model, with its defaults and its
// process and dependency lists, belongs to the job builders.
#pragma once

#include <cstdint>
#include <map>

#include "ui/mfc/afxwin.h"

class CWbxCatItem {
 public:
  virtual ~CWbxCatItem() = default;
  uint16_t GetId() const { return m_id; }
  void SetId(uint16_t id) { m_id = id; }
  void SetProperty(const char* name, const char* value) { m_properties[name] = value; }
  CString GetProperty(const char* name) const {
    auto it = m_properties.find(name);
    return it == m_properties.end() ? CString() : it->second;
  }
  virtual bool IsJob() const = 0;

 private:
  uint16_t m_id = 0;
  std::map<CString, CString> m_properties;
};

class CWbxJobItem : public CWbxCatItem {
 public:
  bool IsJob() const override { return true; }
};

class CWbxProcItem : public CWbxCatItem {
 public:
  bool IsJob() const override { return false; }
};
