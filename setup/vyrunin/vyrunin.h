// Vyrunin: the uninstall helper that the installer's uninstaller calls first.
//
// UninstInitialize unregisters everything the registration file "zizaru.ini" of the installation folder
// (the product key's "Path") lists, through the registration engine ("KOLREG.DLL", loaded at run time),
// deletes that file, and deletes the drivers' and services' registry trees and the management name
// space. The trees go even when the unregistration could not run.
#pragma once

#include "base/types.h"
#include "ui/win/winuser.h"

extern "C" {

// 1 when the registration engine ran, else 0. Messages are owned by `owner`.
int UninstInitialize(HWND owner);
// 0; nothing else.
int UninstUnInitialize();

}
