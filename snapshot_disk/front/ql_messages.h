// The texts of the driver's event-log entries (%2 is the entry's insertion string, %3 its second one
// where it has two; %1 the device or driver that logged it): the module file carries them as its message table.
#pragma once

#include "base/message_resource.h"
#include "snapshot_disk/front/ql_driver.h"

inline constexpr zhk::MessageText kQlDriverMessages[] = {
    {ULONG(QL_MSG_STARTED), u"The QlDriver driver has been started.\r\n"},
    {ULONG(QL_MSG_INIT_FAILED), u"The QlDriver driver failed at initialization.\r\n"},
    {ULONG(QL_MSG_NO_MEMORY), u"Insufficient memory.\r\n"},
    {ULONG(QL_MSG_CANNOT_CREATE_DEVICE), u"Cannot create device %2.\r\n"},
    {ULONG(QL_MSG_DISK_IO_FAILED), u"Could not read or write to disk in pool.\r\n"},
    {ULONG(QL_MSG_CANNOT_CREATE_DISK), u"Could not create or initialize disk %2.\r\n"},
    {ULONG(QL_MSG_NO_DEVICE_POINTER), u"Could not get pointer to device %2.\r\n"},
    {ULONG(QL_MSG_POOL_SPACE_LOW),
     u"Free disk space in the pool %2 is less than 30 percent. You should delete unneeded snapshots.\r\n"},
    {ULONG(QL_MSG_POOL_SPACE_CRITICAL),
     u"Free disk space in the pool %2 is less than 5 percent. You should delete unneeded snapshots.\r\n"},
    {ULONG(QL_MSG_POOL_FULL),
     u"The pool %2 is full: writes that need new space in it fail until unneeded snapshots are deleted.\r\n"},
    {ULONG(QL_MSG_POOL_FULL_WAITING),
     u"The pool %2 is full: writes that need new space in it wait until unneeded snapshots are deleted.\r\n"},
    {ULONG(QL_MSG_RECOVERY_UNIT_NOT_RESERVED),
     u"A storage unit of the pool %2 could not be reserved when the driver started: %3.\r\n"},
    {ULONG(QL_MSG_RECOVERY_POOL_NOT_BOUND), u"The pool %2 was not bound when the driver started: %3.\r\n"},
};
