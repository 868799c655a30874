/*
 * Maps a message id to its English printf-style template through a single switch that keeps no
 * state. The ids are a numbering separate from the KOLREG_ result codes: 6 is a success text here,
 * while KOLREG_EXE_FAILED is also 6.
 */
#include "setup/kolreg/texts.h"

namespace zhk::kolreg {

// The result is a string literal, so it stays valid for the whole run and must not be freed.
// Inserts have to match the template in number, order and type, since printf-style formatting does
// not check them.
const char* Text(int id) {
  switch (id) {
    case 2: return "Unable to obtain the DllRegisterServer/DllUnRegisterServer entry point from %s.";
    case 3: return "Unable to register all COM objects contained within %s.";
    case 4: return "Unable to register any COM object contained within %s.";
    case 5: return "Unable to register the COM server %s.";
    case 6: return "Successfully registered COM object(s) contained within %s.";
    case 7: return "Successfully registered COM server contained within %s.";
    // Ids 8 and 9 take no insert.
    case 8: return "ZIZARU Successful";
    case 9: return "ZIZARU Failed";
    case 10: return "Unable to locate file %s.";
    case 11: return "Unable to register service stored in %s.";
    case 12: return "Successfully registered Service contained within %s.";
    // %08lX needs a long argument after the string; 8 is a minimum width, so error 5 shows as
    // 00000005.
    case 13: return "Unable to register the cluster extension %s, Error %08lX.";
    case 14: return "Successfully registered cluster extension %s.";
    // Same wording as 13, as 16 repeats 14; only the id tells them apart.
    case 15: return "Unable to register the cluster extension %s, Error %08lX.";
    case 16: return "Successfully registered cluster extension %s.";
    case 17: return "Succesfully unregistered COM object(s) contained within %s.";
    case 18: return "Unable to unregister some COM object(s) contained within %s.";
    case 19: return "Unable to unregister all COM object(s) contained within %s.";
    case 20: return "Unable to unregister the COM server %s.";
    case 21: return "Successfully unregistered COM server contained within %s.";
    case 22: return "The service %s has started successfully.";
    case 23: return "The service %s is registered, but would not start.";
    case 24: return "The service %s would not stop.";
    case 25: return "Unable to unregister the service %s.";
    case 26: return "Successfully unregistered the service %s.";
    case 27: return "Unable to unregister the cluster resource %s, error code %08lX.";
    case 28: return "Successfully unregistered the cluster resource %s.";
    case 29: return "Unable to unregister cluster resource extension %s, error %08lX.";
    case 30: return "Successfully unregistered cluster extension in %s.";
    case 31: return "The service %s could not be started because it is not registered.";
    // Ids without a text, 0 and 1 among them, give an empty string rather than null.
    default: return "";
  }
}

}  // namespace zhk::kolreg
