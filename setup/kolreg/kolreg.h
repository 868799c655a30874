// Kolreg: the registration engine of the suite.
//
// It reads a registration file (a profile file, "zizaru.ini" in the installation folder) and registers,
// or unregisters, what each section lists, entries "<prefix>1", "<prefix>2", ... in order until the first
// that is missing or empty:
//
//   section          key     value
//   [DLL]            DLLn    absolute path of a module with DllRegisterServer / DllUnregisterServer
//   [EXE]            EXEn    command line of a COM server program ("/REGSERVER", "/UNREGSERVER")
//   [Service]        SRVCn   service name, command line of its program ("/SERVICE", "/UNREGSERVICE")
//   [ClusterService] SRVCn   service name, command line of its program ("/CLUSTER", "/UNREGSERVICE")
//   [RESTYPE]        RESn    resource type, display name, resource DLL's name
//   [RESEXTEND]      RESn    absolute path of a Cluster Administrator extension module
//
// Fields are separated by commas and keep their positions (an empty field stays empty; a service's
// command line is everything after the first comma); an entry without a required field fails with its
// section's message. Programs are started by the absolute path their command line begins with, never
// through a shell, and waited for at most the registration time limit (ZHK_KOLREG_TIMEOUT_MS, default
// 300000 ms): a program that is still running then is killed and its entry fails, as does one that
// exits with a non-zero code.
//
// Every failure is shown in a message box (without a display: a line on standard error) and the run
// goes on with the next entry; success messages only in verbose mode. The results are the codes below.
// One run at a time per process: the direction, the verbose flag and the current entry are
// process-wide.
#pragma once

#include "base/types.h"

// Result codes.
constexpr int KOLREG_OK = 0;
constexpr int KOLREG_DLL_NOT_LOADED = 3;
constexpr int KOLREG_NO_ENTRY_POINT = 4;
constexpr int KOLREG_DLL_FAILED = 5;
constexpr int KOLREG_EXE_FAILED = 6;
constexpr int KOLREG_SERVICE_PROGRAM_FAILED = 7;
constexpr int KOLREG_SERVICE_NOT_STOPPED = 8;
constexpr int KOLREG_SERVICE_NOT_STARTED = 9;
constexpr int KOLREG_RESTYPE_FAILED = 10;
constexpr int KOLREG_EXTENSION_FAILED = 11;
constexpr int KOLREG_SERVICE_NOT_INSTALLED = 12;

extern "C" {

// register non-zero: the sections in the order DLL, EXE, Service, ClusterService, RESTYPE, RESEXTEND;
// 0: the same order, each entry unregistered. The code of the last failing section (within a section,
// of its last failing entry); 0 when none failed.
int ProcessZIZARUFile(int do_register, int verbose, const char* file);
// Unregisters in the reverse order RESEXTEND, RESTYPE, ClusterService, Service, EXE, DLL.
int UnregisterZIZARUFile(int verbose, const char* file);

int RegisterDLL(const char* path);
int UnregisterDLL(const char* path);
// The program of the running engine's current EXE entry.
int RegisterEXE();
int UnregisterEXE();
int RegisterService(int start, const char* name, const char* command, int cluster);
int UnregisterService(const char* name, const char* command);
int VyrStartService(const char* name);
int VyrStopService(const char* name);
long WaitForClusterService();
long RegisterResourceType(const char* type, const char* display_name, const char* dll);
long UnregisterResourceType(const char* type, const char* display_name, const char* dll);
int RegisterResourceExtension(const char* path);
int UnregisterResourceExtension(const char* path);

}  // extern "C"
