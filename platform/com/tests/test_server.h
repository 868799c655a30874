// The classes and interfaces of the test server module (tests/modules/test_server.cpp), shared by the
// module and the tests that load it.
#pragma once

#include "com/interfaces.h"

// {6A0C3E51-2F4B-4C83-9D0E-5B1F7A2C9E01}
inline constexpr CLSID CLSID_TestThing = {0x6A0C3E51, 0x2F4B, 0x4C83, {0x9D, 0x0E, 0x5B, 0x1F, 0x7A, 0x2C, 0x9E, 0x01}};
// A class the module lists in nothing: its class object is not available.
inline constexpr CLSID CLSID_TestUnserved = {0x6A0C3E51, 0x2F4B, 0x4C83, {0x9D, 0x0E, 0x5B, 0x1F, 0x7A, 0x2C, 0x9E, 0x02}};
inline constexpr IID IID_ITestGreeter = {0x6A0C3E51, 0x2F4B, 0x4C83, {0x9D, 0x0E, 0x5B, 0x1F, 0x7A, 0x2C, 0x9E, 0x11}};
inline constexpr IID IID_ITestCounter = {0x6A0C3E51, 0x2F4B, 0x4C83, {0x9D, 0x0E, 0x5B, 0x1F, 0x7A, 0x2C, 0x9E, 0x12}};
// An interface the object does not have.
inline constexpr IID IID_ITestMissing = {0x6A0C3E51, 0x2F4B, 0x4C83, {0x9D, 0x0E, 0x5B, 0x1F, 0x7A, 0x2C, 0x9E, 0x13}};
inline constexpr GUID LIBID_TestLib = {0x6A0C3E51, 0x2F4B, 0x4C83, {0x9D, 0x0E, 0x5B, 0x1F, 0x7A, 0x2C, 0x9E, 0x21}};
inline constexpr CLSID CLSID_TestProxyStub = {0x6A0C3E51, 0x2F4B, 0x4C83, {0x9D, 0x0E, 0x5B, 0x1F, 0x7A, 0x2C, 0x9E, 0x31}};

inline constexpr const char16_t* kTestProgId = u"ZhkTest.Thing.1";
inline constexpr const char16_t* kTestVersionIndependentProgId = u"ZhkTest.Thing";

// Slot 3.
struct ITestCounter : IUnknown {
  static constexpr const IID& kIid = IID_ITestCounter;
  // Adds one to the object's count and answers the new count.
  virtual HRESULT Increment(ULONG* count) = 0;

 protected:
  ~ITestCounter() = default;
};

// Slots 3-4.
struct ITestGreeter : IUnknown {
  static constexpr const IID& kIid = IID_ITestGreeter;
  virtual HRESULT Name(WCHAR* buffer, ULONG room) = 0;  // "Thing"
  virtual HRESULT Count(ULONG* count) = 0;              // the count ITestCounter::Increment raises

 protected:
  ~ITestGreeter() = default;
};

// Exported by the module besides the four server entry points: the number of its objects alive.
using PFN_TESTLIVEOBJECTS = LONG (*)();
