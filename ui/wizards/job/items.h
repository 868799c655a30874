// The catalogue's items: a job (CWbxJobItem, one schedule of the outside scheduler) and its
// processes (CWbxProcItem), each a bag of properties (CProperties) that falls back to the default
// bag. The catalogue (CZHKWizApp::NewJobItem, NewProcItem, FindItem) creates them under ids the job
// builders choose; they live until the program ends.
//
// A job lists its processes and the dependencies between them in two properties:
//   JobProcessList  records "id:a:b:c:d" joined by ","    (ProcessListEntry; a..d carried unchanged)
//   JobDependList   records "parent:child:DepType:ExitCode:IsMetByMachine" joined by ","
// Reading a list keeps only the records whose ids name process items of the catalogue.
#pragma once

#include <cstdint>
#include <vector>

#include "ui/mfc/afxwin.h"
#include "wizards/job/archive.h"
#include "wizards/job/properties.h"

struct ProcessListEntry {
  int32_t id = 0;  // catalogue id of a CWbxProcItem
  int32_t field2 = 0, field3 = 0, field4 = 0, field5 = 0;
};

struct DependencyEntry {
  int32_t parent = 0;  // catalogue id of the process that runs first
  int32_t child = 0;   // catalogue id of the dependent process
  int32_t DepType = 0;
  int32_t ExitCode = 0;
  int32_t IsMetByMachine = 0;  // 0 or 1
};

class CWbxCatItem : public CObject {
 public:
  CString GetString(const char* key) const;
  void SetString(const char* key, const char* value) { m_props.SetString(key, value); }
  bool GetBool(const char* key) const { return m_props.GetBool(key); }
  void SetBool(const char* key, bool flag) { m_props.SetBool(key, flag); }
  int32_t GetInt(const char* key) const { return m_props.GetInt(key); }
  void SetInt(const char* key, int32_t number) { m_props.SetInt(key, number); }
  void GetList(const char* key, std::vector<CString>& list) const { m_props.GetList(key, list); }

  CString GetName() const;
  virtual bool IsModified() const { return m_bModified != 0; }
  virtual void SetModified(int32_t flag) { m_bModified = flag; }

  int32_t GetId() const { return m_nId; }
  void SetId(int32_t id) { m_nId = id; }

  // Stores m_nId, then the properties; a load replaces both only when both read.
  virtual void Serialize(CArchive& ar);

  CProperties m_props;
  int32_t m_bModified = 0;
  int32_t m_nId = 0;
};

class CWbxProcItem : public CWbxCatItem {
 public:
  // The base's image, then m_nValue; after a load EventUseJobProps is false.
  void Serialize(CArchive& ar) override;
  int32_t m_nValue = 0;
};

class CWbxJobItem : public CWbxCatItem {
 public:
  // Modified when its own flag is set or any listed process item is.
  bool IsModified() const override;
  // Sets the own flag; 0 also clears the flags of the listed process items.
  void SetModified(int32_t flag) override;

  void SetProcessList(const std::vector<ProcessListEntry>& entries);
  std::vector<ProcessListEntry> GetProcessList() const;
  void SetDependList(const std::vector<DependencyEntry>& entries);
  std::vector<DependencyEntry> GetDependList() const;

  // Writes the job and its processes into the scheduler through the session's control (write flag
  // 0: only clears the modified flags). 1 when every step succeeded and the schedule was saved.
  int32_t SaveToScheduler(int32_t write);
};

// The catalogue's process item under the id, or nullptr (also for ids outside the catalogue's
// 16-bit range and for ids of job items).
CWbxProcItem* FindProcItem(int32_t id);
