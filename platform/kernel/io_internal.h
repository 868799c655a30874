// Shared inside the I/O manager only; drivers use io.h and runtime.h.
#pragma once

#include <string>
#include <string_view>

#include "kernel/io.h"

namespace zhk::kernel {

// io_irp.cpp
void CancelLockInitialize();

// io_device.cpp
void IoDevicesInitialize(ULONG disk_count);
// Sends IRP_MJ_SHUTDOWN to every registered device and waits for each.
void IoSendShutdownNotifications();
// Calls the unload routine of every loaded driver that has one, newest driver first.
void IoUnloadDrivers();
// Deletes every device and driver that is left (no I/O is sent).
void IoDevicesTeardown();
PDRIVER_OBJECT IoLoadDriver(std::u16string_view name, PDRIVER_INITIALIZE entry,
                            std::u16string_view registry_path, NTSTATUS* status);
NTSTATUS IoUnloadDriver(PDRIVER_OBJECT driver);
// "QlDriver" for "\Driver\QlDriver".
std::u16string DriverShortName(PDRIVER_OBJECT driver);
std::u16string FromUnicode(PCUNICODE_STRING s);

// io_timer.cpp
void IoTimersInitialize();
void IoTimersTeardown();
void IoTimerRemove(PDEVICE_OBJECT device);

// io_errlog.cpp
void IoErrorLogInitialize();

}  // namespace zhk::kernel
