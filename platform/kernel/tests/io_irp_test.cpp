// Requests through attachment chains: forwarding, completion order, re-forwarding, builders.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kernel/tests/io_test_util.h"

namespace zhk::kernel::iotest {
namespace {

// One call of RecordCompletion, copied while the routine runs. The values have to be saved then,
// because the request moves on to the next location afterwards and is freed at the end, so a test
// that reads its log later can no longer ask the request itself.
struct Seen {
  std::string name;
  PDEVICE_OBJECT device;
  BOOLEAN pending_returned;
};

// The stack location holds just a pointer to this context, so the context and the log it points to
// must outlive the completion of the request. The tests keep both as locals and read the log after
// the request has finished.
struct RoutineContext {
  std::vector<Seen>* log;
  std::string name;
  bool propagate_pending = true;
};

NTSTATUS RecordCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  auto* c = static_cast<RoutineContext*>(context);
  c->log->push_back({c->name, device, irp->PendingReturned});
  // A driver that sets a completion routine takes over the passing on of the pending mark. Without
  // this line the routine one level up would find PendingReturned FALSE although the call below it
  // had returned STATUS_PENDING.
  if (c->propagate_pending && irp->PendingReturned) IoMarkIrpPending(irp);
  // Any status other than STATUS_MORE_PROCESSING_REQUIRED lets IoCompleteRequest carry on to the
  // next location up.
  return STATUS_SUCCESS;
}

// Sends a buffered device control to `device` and waits for it.
IO_STATUS_BLOCK SendControl(PDEVICE_OBJECT device, ULONG code, void* in, ULONG in_length, void* out,
                            ULONG out_length, NTSTATUS* returned = nullptr) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  // Starts as a failure, so a request whose final completion never fills the block cannot pass for
  // a successful one.
  iosb.Status = STATUS_UNSUCCESSFUL;
  // The request belongs to the kernel once it is sent and is freed at final completion, so irp is
  // not touched after IoCallDriver. The FALSE asks for IRP_MJ_DEVICE_CONTROL, not the internal
  // variant.
  PIRP irp = IoBuildDeviceIoControlRequest(code, device, in, in_length, out, out_length, FALSE,
                                           &event, &iosb);
  EXPECT_NE(irp, nullptr);
  NTSTATUS status = IoCallDriver(device, irp);
  if (returned) *returned = status;
  // Any other status means the request was completed before IoCallDriver returned, with iosb
  // already filled. For a pending one the wait is essential: event and iosb live in this frame,
  // and returning early would leave the completion writing to a dead stack.
  if (status == STATUS_PENDING)
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  return iosb;
}

constexpr ULONG kBufferedCode =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);

// Filter -> middle -> bottom; both upper drivers forward with a completion routine.
class StackTest : public IoTest, public ::testing::WithParamInterface<bool> {};

// The parameter decides whether the bottom driver completes inside its dispatch routine or later
// from another thread. Order, devices and final status must be the same both ways; what differs is
// the returned status and the pending flag that each routine sees.
TEST_P(StackTest, CompletionRoutinesRunBottomUpEachWithItsOwnDevice) {
  const bool bottom_pends = GetParam();
  std::vector<Seen> log;
  RoutineContext filter_ctx{&log, "filter"}, middle_ctx{&log, "middle"};
  std::thread completer;

  PDEVICE_OBJECT bottom = MakeDevice(u"\\Device\\Bottom", [&](PDEVICE_OBJECT, PIRP irp) {
    if (!bottom_pends) return Complete(irp, STATUS_SUCCESS, 7);
    // The mark has to come before the thread starts. From that moment the request may be completed
    // and freed at any time, so the dispatch routine may do nothing more with it than return
    // STATUS_PENDING.
    IoMarkIrpPending(irp);
    completer = std::thread([irp] { Complete(irp, STATUS_SUCCESS, 7); });
    return STATUS_PENDING;
  });
  auto forward = [](RoutineContext* ctx) {
    return [ctx](PDEVICE_OBJECT device, PIRP irp) {
      // Copying, not skipping, gives the driver below a location of its own. The completion
      // routine is stored in that next location, so with IoSkipCurrentIrpStackLocation setting it
      // would overwrite the routine of the driver above.
      IoCopyCurrentIrpStackLocationToNext(irp);
      IoSetCompletionRoutine(irp, RecordCompletion, ctx, TRUE, TRUE, TRUE);
      // The lower device is looked up at call time because Attach fills it in after MakeDevice has
      // taken this handler. The status goes back unchanged, which is why RecordCompletion must
      // keep the pending mark in step with it.
      return IoCallDriver(Ext(device)->lower, irp);
    };
  };
  PDEVICE_OBJECT middle = MakeDevice(nullptr, forward(&middle_ctx));
  PDEVICE_OBJECT filter = MakeDevice(nullptr, forward(&filter_ctx));
  Attach(middle, bottom);
  Attach(filter, bottom);  // lands above the middle device
  EXPECT_EQ(Ext(filter)->lower, middle);
  // A new device needs one location and each attachment takes one more than the device below it:
  // bottom 1, middle 2, filter 3.
  EXPECT_EQ(filter->StackSize, 3);
  EXPECT_EQ(IoGetAttachedDevice(bottom), filter);

  NTSTATUS returned;
  IO_STATUS_BLOCK iosb = SendControl(filter, kBufferedCode, nullptr, 0, nullptr, 0, &returned);
  // The event is signalled from inside IoCompleteRequest, so the thread can still be running when
  // SendControl returns. Joining it also makes the log complete before it is read, and a
  // std::thread destroyed while joinable would end the process. In the immediate case no thread
  // was started.
  if (completer.joinable()) completer.join();

  EXPECT_EQ(returned, bottom_pends ? STATUS_PENDING : STATUS_SUCCESS);
  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, 7u);
  // An assertion, not an expectation, because the lines below index both entries.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].name, "middle");
  EXPECT_EQ(log[0].device, middle);
  EXPECT_EQ(log[0].pending_returned, bottom_pends);
  EXPECT_EQ(log[1].name, "filter");
  EXPECT_EQ(log[1].device, filter);
  EXPECT_EQ(log[1].pending_returned, bottom_pends);  // propagated by the middle routine
}

INSTANTIATE_TEST_SUITE_P(Io, StackTest, ::testing::Values(false, true), [](const auto& info) {
  return info.param ? "BottomPends" : "BottomCompletesAtOnce";
});

// The middle driver keeps the request after a failure, sends it down again and completes it itself.
struct RetryContext {
  PDEVICE_OBJECT lower;
  int attempts = 0;
  std::vector<std::string>* log;
};

// Keeps the request each time it runs, either to send it down again or to complete it itself. The
// count grows on failures alone: after the first it is 1 and after the second 2, both below 3, so
// the request goes down again. A third failure would make it 3 and be completed with its error,
// which limits the request to three trips.
NTSTATUS RetryCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  auto* c = static_cast<RetryContext*>(context);
  c->log->push_back("middle routine: " + std::to_string(irp->IoStatus.Status == STATUS_SUCCESS));
  if (!NT_SUCCESS(irp->IoStatus.Status) && ++c->attempts < 3) {
    // The request is ours again: the location below is free to be set up once more.
    IoCopyCurrentIrpStackLocationToNext(irp);
    // The routine is used up by each trip, so it must be set anew; otherwise the next completion
    // would pass the middle driver by.
    IoSetCompletionRoutine(irp, RetryCompletion, c, TRUE, TRUE, TRUE);
    // The bottom driver completes inside this call, so RetryCompletion runs again, nested, before
    // it returns. By then the request may be finished and freed, which is why the result is
    // ignored and irp is not used afterwards.
    IoCallDriver(c->lower, irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  // This starts a new walk from the middle driver's own location, so the filter's routine is the
  // next to run. The walk that called us must still be stopped by the return value below, or it
  // would go on with a request that is already finished.
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(IoTest, MoreProcessingRequiredStopsTheWalkAndTheRequestCanBeSentAgain) {
  std::vector<std::string> log;
  std::vector<Seen> filter_log;
  RoutineContext filter_ctx{&filter_log, "filter"};
  int bottom_calls = 0;
  PDEVICE_OBJECT bottom = MakeDevice(nullptr, [&](PDEVICE_OBJECT, PIRP irp) {
    ++bottom_calls;
    log.push_back("bottom " + std::to_string(bottom_calls));
    // Calls 1 and 2 fail and call 3 succeeds, which is exactly the number of trips RetryCompletion
    // allows.
    return Complete(irp, bottom_calls < 3 ? STATUS_DEVICE_NOT_READY : STATUS_SUCCESS, 99);
  });
  RetryContext retry{bottom, 0, &log};
  PDEVICE_OBJECT middle = MakeDevice(nullptr, [&](PDEVICE_OBJECT, PIRP irp) {
    // The middle driver keeps the request whatever the bottom driver answers, so it marks it
    // pending and returns STATUS_PENDING without looking at the result below. Mark and return
    // value must agree, since the filter hands the status up and its routine hands up the mark.
    IoMarkIrpPending(irp);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, RetryCompletion, &retry, TRUE, TRUE, TRUE);
    // All three trips happen inside this one call, because each resend is made from the completion
    // routine of the trip before.
    IoCallDriver(bottom, irp);
    return STATUS_PENDING;
  });
  PDEVICE_OBJECT filter = MakeDevice(nullptr, [&](PDEVICE_OBJECT device, PIRP irp) {
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, RecordCompletion, &filter_ctx, TRUE, TRUE, TRUE);
    return IoCallDriver(Ext(device)->lower, irp);
  });
  Attach(middle, bottom);
  Attach(filter, bottom);

  IO_STATUS_BLOCK iosb = SendControl(filter, kBufferedCode, nullptr, 0, nullptr, 0);
  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, 99u);
  EXPECT_EQ(bottom_calls, 3);
  // The digit after each "middle routine" is 1 for success and 0 for failure. The strict
  // alternation shows that each resend reached the bottom driver before anything else ran.
  EXPECT_EQ(log, (std::vector<std::string>{"bottom 1", "middle routine: 0", "bottom 2",
                                           "middle routine: 0", "bottom 3", "middle routine: 1"}));
  // The filter's routine ran once, after the middle driver completed the request itself.
  ASSERT_EQ(filter_log.size(), 1u);
  EXPECT_EQ(filter_log[0].device, filter);
  // This is the middle driver's mark; the bottom driver never marks the request in this test.
  EXPECT_TRUE(filter_log[0].pending_returned);
}

TEST_F(IoTest, CompletionRoutineFlagsChooseWhenItRuns) {
  // Each row gives the status the device answers with, whether the request counts as cancelled,
  // the three flags for the routine, and whether it should run. The rows come in matching and
  // non-matching pairs for success and for error, so a routine that ran always or never would
  // fail.
  struct Case {
    NTSTATUS status;
    bool cancel;
    BOOLEAN on_success, on_error, on_cancel;
    bool runs;
  } cases[] = {
      {STATUS_SUCCESS, false, TRUE, FALSE, FALSE, true},
      {STATUS_SUCCESS, false, FALSE, TRUE, TRUE, false},
      {STATUS_IO_TIMEOUT, false, FALSE, TRUE, FALSE, true},
      {STATUS_IO_TIMEOUT, false, TRUE, FALSE, FALSE, false},
      {STATUS_CANCELLED, true, FALSE, FALSE, TRUE, true},
      {STATUS_BUFFER_OVERFLOW, false, FALSE, TRUE, FALSE, true},  // a warning is not a success
  };
  // Captured by reference, so one device can answer every row with that row's status.
  NTSTATUS answer = STATUS_SUCCESS;
  PDEVICE_OBJECT bottom =
      MakeDevice(nullptr, [&](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, answer); });
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.status);
    answer = c.status;
    std::vector<Seen> log;
    RoutineContext ctx{&log, "routine"};
    // Two locations: one stands for the test as if it were a driver, the other goes to the device.
    // Without the first there would be no location to supply the device argument of the routine.
    PIRP irp = IoAllocateIrp(2, FALSE);
    ASSERT_NE(irp, nullptr);
    IoSetNextIrpStackLocation(irp);  // our own location, for the routine
    // IoCallDriver normally fills this in for the driver it calls. The test moved to the location
    // by hand, so it fills it in by hand too.
    IoGetCurrentIrpStackLocation(irp)->DeviceObject = bottom;
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
    IoSetCompletionRoutine(irp, RecordCompletion, &ctx, c.on_success, c.on_error, c.on_cancel);
    // Set directly because this test never calls IoCancelIrp; the cancelled row needs the flag as
    // well as the status.
    irp->Cancel = c.cancel;
    IoCallDriver(bottom, irp);
    EXPECT_EQ(log.size(), c.runs ? 1u : 0u);
    IoFreeIrp(irp);
  }
}

TEST_F(IoTest, RequestInTheCallersOwnBlock) {
  PDEVICE_OBJECT device = MakeDevice(
      nullptr, [](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS, 3); });
  // A char array has no alignment of its own, and the request structure placed in it needs one.
  alignas(16) char block[512];
  // Stops the test here if the block is too small, since IoInitializeIrp would then write past its
  // end.
  ASSERT_LE(IoSizeOfIrp(2), sizeof block);
  auto* irp = reinterpret_cast<PIRP>(block);
  IoInitializeIrp(irp, IoSizeOfIrp(2), 2);
  // A fresh request points one past its highest location: with 2 locations that is 3. Each call to
  // a driver moves it down by one.
  EXPECT_EQ(irp->CurrentLocation, 3);
  IO_STATUS_BLOCK iosb{};
  // Final completion copies the status block here. No event is given, and none is needed because
  // the device completes inside the call.
  irp->UserIosb = &iosb;
  IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
  EXPECT_EQ(IoCallDriver(device, irp), STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, 3u);
  // Used again after IoReuseIrp; never freed by the kernel, and IoFreeIrp refuses it.
  IoReuseIrp(irp, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(irp->IoStatus.Status, STATUS_UNSUCCESSFUL);
  // Reuse resets the request, stack locations included, so the function must be filled in again
  // before the second trip.
  IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
  EXPECT_EQ(IoCallDriver(device, irp), STATUS_SUCCESS);
  // The death test runs in a child process, so the test itself goes on to its normal end.
  EXPECT_DEATH(IoFreeIrp(irp), "not allocated by IoAllocateIrp");
}

TEST_F(IoTest, UnsetMajorFunctionAnswersInvalidDeviceRequest) {
  // This driver entry leaves the dispatch table alone, so the request meets whatever the loader
  // put there. The device has no extension, so Ext and TestDispatch cannot be used with it.
  PDRIVER_OBJECT bare = LoadDriver(u"Bare", [](PDRIVER_OBJECT driver, PUNICODE_STRING) {
    PDEVICE_OBJECT device;
    return IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
  });
  ASSERT_NE(bare, nullptr);
  // The loader clears the flag for devices created during driver entry. Devices created later must
  // clear it themselves, as MakeDevice does.
  EXPECT_EQ(bare->DeviceObject->Flags & DO_DEVICE_INITIALIZING, 0u);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_FLUSH_BUFFERS, bare->DeviceObject, nullptr, 0,
                                          nullptr, &event, &iosb);
  ASSERT_NE(irp, nullptr);
  EXPECT_EQ(IoCallDriver(bare->DeviceObject, irp), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(iosb.Status, STATUS_INVALID_DEVICE_REQUEST);
  // A refused request is still completed in full: the status block is filled and the event is
  // signalled, so a caller that waits would not hang.
  EXPECT_EQ(KeReadStateEvent(&event), 1);
}

// ---- Device-control methods ----

struct MethodCase {
  ULONG method;
  const char* name;
};

class ControlMethodTest : public IoTest, public ::testing::WithParamInterface<MethodCase> {};

// The same exchange is run for each transfer method; the handler finds its buffers where that
// method puts them and checks whether they are copies or the caller's own memory.
TEST_P(ControlMethodTest, BuffersReachTheDriverAndOutputComesBack) {
  const ULONG code = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, GetParam().method, FILE_ANY_ACCESS);
  // Seven characters and the terminator make the 8 bytes the driver expects, so it can compare the
  // input as a string.
  char input[8] = "request";
  char output[16];
  // The caller offers 10 of these 16 bytes. The dots in the last 6 stay visible unless something
  // writes too far.
  std::memset(output, '.', sizeof output);
  // The driver answers "REPLY" and reports 64 bytes, more than the caller's room of 10.
  PDEVICE_OBJECT device = MakeDevice(nullptr, [&](PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    EXPECT_EQ(sp->MajorFunction, IRP_MJ_DEVICE_CONTROL);
    EXPECT_EQ(sp->Parameters.DeviceIoControl.IoControlCode, code);
    EXPECT_EQ(sp->Parameters.DeviceIoControl.InputBufferLength, 8u);
    EXPECT_EQ(sp->Parameters.DeviceIoControl.OutputBufferLength, 10u);
    const char* in = nullptr;
    char* out = nullptr;
    switch (METHOD_FROM_CTL_CODE(code)) {
      case METHOD_BUFFERED:
        in = static_cast<char*>(irp->AssociatedIrp.SystemBuffer);
        // Input and output share one buffer here, so the reply overwrites the request. That is why
        // the input is compared below before the reply is written.
        out = static_cast<char*>(irp->AssociatedIrp.SystemBuffer);
        EXPECT_NE(in, input);
        break;
      case METHOD_IN_DIRECT:
      case METHOD_OUT_DIRECT:
        in = static_cast<char*>(irp->AssociatedIrp.SystemBuffer);
        // The direct methods still copy the input; only the output goes through the MDL.
        EXPECT_NE(in, input);
        EXPECT_EQ(MmGetMdlByteCount(irp->MdlAddress), 10u);
        out = static_cast<char*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
        break;
      case METHOD_NEITHER:
        in = static_cast<char*>(sp->Parameters.DeviceIoControl.Type3InputBuffer);
        out = static_cast<char*>(irp->UserBuffer);
        // With this method the driver gets the caller's pointers as they are, with no copy and no
        // MDL.
        EXPECT_EQ(in, input);
        EXPECT_EQ(out, output);
        break;
    }
    EXPECT_STREQ(in, "request");
    std::memcpy(out, "REPLY", 5);
    // Only a buffered request has its output copied back by the count the driver reports, so only
    // there is the count exaggerated: 64 must be cut to 10. In the other methods the driver has
    // written straight to the caller's memory and reports its 5 bytes.
    return Complete(irp, STATUS_SUCCESS, METHOD_FROM_CTL_CODE(code) == METHOD_BUFFERED ? 64 : 5);
  });
  IO_STATUS_BLOCK iosb = SendControl(device, code, input, sizeof input, output, 10);
  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
  EXPECT_EQ(std::string(output, 5), "REPLY");
  // Nothing past the caller's room is touched, whatever the driver reported.
  EXPECT_EQ(std::string(output + 10, 6), "......");
}

INSTANTIATE_TEST_SUITE_P(Io, ControlMethodTest,
                         ::testing::Values(MethodCase{METHOD_BUFFERED, "Buffered"},
                                           MethodCase{METHOD_IN_DIRECT, "InDirect"},
                                           MethodCase{METHOD_OUT_DIRECT, "OutDirect"},
                                           MethodCase{METHOD_NEITHER, "Neither"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IoTest, BufferedOutputIsNotCopiedBackOnError) {
  char output[4] = {'x', 'x', 'x', 'x'};
  PDEVICE_OBJECT device = MakeDevice(nullptr, [&](PDEVICE_OBJECT, PIRP irp) {
    std::memset(irp->AssociatedIrp.SystemBuffer, 'E', 4);
    // The count says 4 bytes are ready, so the error status alone must hold back the copy.
    return Complete(irp, STATUS_INVALID_PARAMETER, 4);
  });
  IO_STATUS_BLOCK iosb = SendControl(device, kBufferedCode, nullptr, 0, output, 4);
  EXPECT_EQ(iosb.Status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(std::string(output, 4), "xxxx");
}

// ---- Synchronous reads and writes ----

class FsdTest : public IoTest, public ::testing::WithParamInterface<ULONG> {};

// The parameter is the device flag that tells the request builder how to hand over the buffer: a
// system copy, an MDL or the bare pointer. Each request is finished on another thread, so the copy
// back to a buffered reader has to work from there too.
TEST_P(FsdTest, SynchronousReadAndWriteByTheDevicesMethodCompletingLater) {
  const ULONG method = GetParam();
  char disk[64];
  std::memset(disk, 0, sizeof disk);
  std::vector<std::thread> completers;
  PDEVICE_OBJECT device = MakeDevice(
      nullptr,
      [&](PDEVICE_OBJECT d, PIRP irp) {
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
        char* data = nullptr;
        if (d->Flags & DO_BUFFERED_IO) {
          data = static_cast<char*>(irp->AssociatedIrp.SystemBuffer);
        } else if (d->Flags & DO_DIRECT_IO) {
          data =
              static_cast<char*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
        } else {
          data = static_cast<char*>(irp->UserBuffer);
        }
        // Writes are read through Parameters.Read as well, since Length and ByteOffset lie at the
        // same place in both forms.
        ULONG length = sp->Parameters.Read.Length;
        LONGLONG offset = sp->Parameters.Read.ByteOffset.QuadPart;
        if (sp->MajorFunction == IRP_MJ_READ) {
          std::memcpy(data, disk + offset, length);
        } else {
          std::memcpy(disk + offset, data, length);
        }
        IoMarkIrpPending(irp);
        // The length is captured by value, because the stack location must not be read once the
        // request can be completed. The data was moved above for the same reason.
        completers.emplace_back([irp, length] { Complete(irp, STATUS_SUCCESS, length); });
        return STATUS_PENDING;
      },
      FILE_DEVICE_DISK, method);

  auto transfer = [&](ULONG major, char* buffer, ULONG length, LONGLONG offset) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    LARGE_INTEGER at;
    at.QuadPart = offset;
    PIRP irp = IoBuildSynchronousFsdRequest(major, device, buffer, length, &at, &event, &iosb);
    EXPECT_NE(irp, nullptr);
    EXPECT_EQ(IoCallDriver(device, irp), STATUS_PENDING);
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    // The wait ends when the event is signalled, but the completing thread may still be on its way
    // out. Clearing the list afterwards keeps the next transfer from joining the same thread
    // twice.
    for (auto& t : completers) t.join();
    completers.clear();
    return iosb;
  };
  char text[] = "sector data";
  // The size counts the terminator: 12 bytes at offset 16 fill bytes 16 to 27 of the disk, and
  // both string comparisons can rely on the terminator.
  IO_STATUS_BLOCK w = transfer(IRP_MJ_WRITE, text, sizeof text, 16);
  EXPECT_EQ(w.Status, STATUS_SUCCESS);
  EXPECT_EQ(w.Information, sizeof text);
  EXPECT_STREQ(disk + 16, "sector data");
  char back[sizeof text] = {};
  IO_STATUS_BLOCK r = transfer(IRP_MJ_READ, back, sizeof back, 16);
  EXPECT_EQ(r.Information, sizeof back);
  EXPECT_STREQ(back, "sector data");
}

INSTANTIATE_TEST_SUITE_P(Io, FsdTest, ::testing::Values(DO_BUFFERED_IO, DO_DIRECT_IO, 0u),
                         [](const auto& info) {
                           return info.param == DO_BUFFERED_IO ? "Buffered"
                                  : info.param == DO_DIRECT_IO ? "Direct"
                                                               : "Neither";
                         });

// An asynchronous request is freed by its owner's completion routine, with its MDL.
NTSTATUS FreeAsyncRequest(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  *static_cast<NTSTATUS*>(context) = irp->IoStatus.Status;
  // The builder makes an MDL just for direct I/O, so it may be null. The pages must be unlocked
  // before the MDL is freed.
  if (PMDL mdl = irp->MdlAddress) {
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
    irp->MdlAddress = nullptr;
  }
  IoFreeIrp(irp);
  // The request no longer exists at this point. Any other answer would let the walk go on through
  // freed memory.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(IoTest, AsynchronousRequestsAreLeftToTheirOwner) {
  PDEVICE_OBJECT device = MakeDevice(
      nullptr, [](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS, 512); },
      FILE_DEVICE_DISK, DO_DIRECT_IO);
  char buffer[512];
  IO_STATUS_BLOCK iosb{};
  // A value the device never answers with, so the later check proves that the routine ran.
  NTSTATUS seen = STATUS_PENDING;
  PIRP irp =
      IoBuildAsynchronousFsdRequest(IRP_MJ_WRITE, device, buffer, sizeof buffer, nullptr, &iosb);
  ASSERT_NE(irp, nullptr);
  IoSetCompletionRoutine(irp, FreeAsyncRequest, &seen, TRUE, TRUE, TRUE);
  // The routine frees the request before this call returns, so from here on only seen may be
  // looked at.
  EXPECT_EQ(IoCallDriver(device, irp), STATUS_SUCCESS);
  EXPECT_EQ(seen, STATUS_SUCCESS);
  // The builders refuse functions they do not make.
  EXPECT_EQ(IoBuildAsynchronousFsdRequest(IRP_MJ_DEVICE_CONTROL, device, buffer, 1, nullptr, &iosb),
            nullptr);
}

TEST_F(IoTest, BuilderFailsCleanlyWhenPoolIsShort) {
  PDEVICE_OBJECT device = MakeDevice(nullptr, nullptr, FILE_DEVICE_DISK, DO_BUFFERED_IO);
  char buffer[16];
  IO_STATUS_BLOCK iosb{};
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  // First allocation (the request) works, the second (its system buffer) fails.
  FailPoolAllocationAfter(2);
  EXPECT_EQ(IoBuildSynchronousFsdRequest(IRP_MJ_WRITE, device, buffer, sizeof buffer, nullptr,
                                         &event, &iosb),
            nullptr);
  // Now the request itself cannot be allocated. The pool check in TearDown shows that the earlier
  // attempt, which did get its request, gave it back.
  FailPoolAllocationAfter(1);
  EXPECT_EQ(IoBuildDeviceIoControlRequest(kBufferedCode, device, buffer, 4, buffer, 4, FALSE,
                                          &event, &iosb),
            nullptr);
  ClearPoolFailures();
}

TEST_F(IoTest, CancelCallsTheCancelRoutineOnce) {
  PIRP irp = IoAllocateIrp(1, FALSE);
  // A cancel routine is a plain function pointer, so the lambda cannot capture and has to count in
  // a static. The reset below keeps repeated runs of the test independent.
  static int calls;
  calls = 0;
  IoSetCancelRoutine(irp, [](PDEVICE_OBJECT, PIRP i) {
    ++calls;
    // The routine is entered with the cancel spin lock held and must release it, at the level
    // saved in the request. Otherwise the second IoCancelIrp would wait for it forever.
    IoReleaseCancelSpinLock(i->CancelIrql);
  });
  EXPECT_TRUE(IoCancelIrp(irp));
  EXPECT_TRUE(irp->Cancel);
  EXPECT_FALSE(IoCancelIrp(irp));  // the routine was taken by the first cancel
  EXPECT_EQ(calls, 1);
  IoFreeIrp(irp);
}

// ---- Rule breakers ----

TEST_F(IoTest, CallingADriverWithNoStackLocationLeftStopsTheSystem) {
  PDEVICE_OBJECT device = MakeDevice(nullptr, nullptr);
  // The request is allocated inside the statement, so it exists in the child process alone and the
  // pool check of this test does not see it.
  EXPECT_DEATH(
      {
        PIRP irp = IoAllocateIrp(1, FALSE);
        IoSetNextIrpStackLocation(irp);  // the only location is taken
        IoCallDriver(device, irp);
      },
      "NO_MORE_IRP_STACK_LOCATIONS");
  // A driver that forwards a request with a stack size of one to a lower device does the same.
  PDEVICE_OBJECT lower = MakeDevice(nullptr, nullptr);
  // Forwards without being attached, so its StackSize stays 1. Calling the forwarder uses the
  // single location and the call to lower finds none; Attach would have raised the size to 2.
  PDEVICE_OBJECT forwarder = MakeDevice(nullptr, [lower](PDEVICE_OBJECT, PIRP irp) {
    IoCopyCurrentIrpStackLocationToNext(irp);
    return IoCallDriver(lower, irp);
  });
  EXPECT_DEATH(
      {
        PIRP irp = IoAllocateIrp(forwarder->StackSize, FALSE);
        IoCallDriver(forwarder, irp);
      },
      "NO_MORE_IRP_STACK_LOCATIONS");
}

TEST_F(IoTest, CompletingTwiceStopsTheSystem) {
  // The handler ignores the result of the first completion and completes the same request again,
  // with the same status, so the repetition alone is what stops the system.
  PDEVICE_OBJECT device = MakeDevice(nullptr, [](PDEVICE_OBJECT, PIRP irp) {
    Complete(irp, STATUS_SUCCESS);
    return Complete(irp, STATUS_SUCCESS);
  });
  EXPECT_DEATH(
      {
        PIRP irp = IoAllocateIrp(1, FALSE);
        IoCallDriver(device, irp);
      },
      "MULTIPLE_IRP_COMPLETE_REQUESTS");
}

}  // namespace
}  // namespace zhk::kernel::iotest
