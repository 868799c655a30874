// Everything a driver or a test of the kernel stand-in needs, in one include.
#pragma once

#include "base/devioctl.h"
#include "base/ntstatus.h"
#include "base/types.h"
#include "kernel/caller_buffer.h"
#include "kernel/dbg.h"
#include "kernel/ex.h"
#include "kernel/diskio.h"
#include "kernel/handles.h"
#include "kernel/io.h"
#include "kernel/ke.h"
#include "kernel/mbr.h"
#include "kernel/ob.h"
#include "kernel/rtl.h"
#include "kernel/runtime.h"
#include "kernel/zw.h"
