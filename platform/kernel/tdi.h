// The transport driver interface: the records and requests that drivers exchange with the TCP/IP
// transport ("\Device\Tcp", "\Device\Udp"; kernel/transport.h says what the transport does).
//
// A driver opens an address object (ZwCreateFile with the extended attribute "TransportAddress"
// holding one TA_IP_ADDRESS) or a connection object (the attribute "ConnectionContext"), takes the
// file object from the handle and its device from IoGetRelatedDeviceObject, and sends
// IRP_MJ_INTERNAL_DEVICE_CONTROL requests built by the TdiBuild* routines below; the minor function
// names the request and the stack location's parameters hold one of the TDI_REQUEST_KERNEL_* records.
// Addresses and ports are in network byte order.
#pragma once

#include <cstddef>

#include "kernel/io.h"

// ---- Addresses ---------------------------------------------------------------------------------

constexpr USHORT TDI_ADDRESS_TYPE_IP = 2;
constexpr USHORT TDI_ADDRESS_LENGTH_IP = 14;

#pragma pack(push, 1)
struct TDI_ADDRESS_IP {
  USHORT sin_port;
  ULONG in_addr;
  UCHAR sin_zero[8];
};

struct TA_ADDRESS {
  USHORT AddressLength;  // bytes of Address
  USHORT AddressType;
  UCHAR Address[1];
};

struct TRANSPORT_ADDRESS {
  LONG TAAddressCount;
  TA_ADDRESS Address[1];
};

// A TRANSPORT_ADDRESS holding one IPv4 address.
struct TA_IP_ADDRESS {
  LONG TAAddressCount;
  struct {
    USHORT AddressLength;  // TDI_ADDRESS_LENGTH_IP
    USHORT AddressType;    // TDI_ADDRESS_TYPE_IP
    TDI_ADDRESS_IP Address[1];
  } Address[1];
};
#pragma pack(pop)
static_assert(sizeof(TDI_ADDRESS_IP) == 14 && offsetof(TDI_ADDRESS_IP, in_addr) == 2);
static_assert(sizeof(TA_IP_ADDRESS) == 22);
using PTA_IP_ADDRESS = TA_IP_ADDRESS*;
using PTRANSPORT_ADDRESS = TRANSPORT_ADDRESS*;

// Fills `address` with one IPv4 address (both in network byte order).
inline void TdiInitIpAddress(TA_IP_ADDRESS* address, ULONG in_addr, USHORT port) {
  *address = TA_IP_ADDRESS{};
  address->TAAddressCount = 1;
  address->Address[0].AddressLength = TDI_ADDRESS_LENGTH_IP;
  address->Address[0].AddressType = TDI_ADDRESS_TYPE_IP;
  address->Address[0].Address[0].in_addr = in_addr;
  address->Address[0].Address[0].sin_port = port;
}

// ---- Opening objects ---------------------------------------------------------------------------

// Extended-attribute names (without their terminating NUL in the lengths).
constexpr char TdiTransportAddress[] = "TransportAddress";
constexpr char TdiConnectionContext[] = "ConnectionContext";
constexpr UCHAR TDI_TRANSPORT_ADDRESS_LENGTH = sizeof(TdiTransportAddress) - 1;
constexpr UCHAR TDI_CONNECTION_CONTEXT_LENGTH = sizeof(TdiConnectionContext) - 1;

using CONNECTION_CONTEXT = PVOID;

// ---- Requests ----------------------------------------------------------------------------------

// Minor functions of IRP_MJ_INTERNAL_DEVICE_CONTROL.
constexpr UCHAR TDI_ASSOCIATE_ADDRESS = 0x01;
constexpr UCHAR TDI_DISASSOCIATE_ADDRESS = 0x02;
constexpr UCHAR TDI_CONNECT = 0x03;
constexpr UCHAR TDI_LISTEN = 0x04;
constexpr UCHAR TDI_ACCEPT = 0x05;
constexpr UCHAR TDI_DISCONNECT = 0x06;
constexpr UCHAR TDI_SEND = 0x07;
constexpr UCHAR TDI_RECEIVE = 0x08;
constexpr UCHAR TDI_SEND_DATAGRAM = 0x09;
constexpr UCHAR TDI_RECEIVE_DATAGRAM = 0x0A;
constexpr UCHAR TDI_SET_EVENT_HANDLER = 0x0B;
constexpr UCHAR TDI_QUERY_INFORMATION = 0x0C;

// Receive flags.
constexpr ULONG TDI_RECEIVE_NORMAL = 0x00000020;
constexpr ULONG TDI_RECEIVE_EXPEDITED = 0x00000040;
// Disconnect flags.
constexpr ULONG TDI_DISCONNECT_ABORT = 0x00000002;
constexpr ULONG TDI_DISCONNECT_RELEASE = 0x00000004;
// Query types.
constexpr LONG TDI_QUERY_PROVIDER_INFO = 0x00000006;

struct TDI_CONNECTION_INFORMATION {
  LONG UserDataLength;
  PVOID UserData;
  LONG OptionsLength;
  PVOID Options;
  LONG RemoteAddressLength;
  PVOID RemoteAddress;  // a TRANSPORT_ADDRESS (TA_IP_ADDRESS)
};
using PTDI_CONNECTION_INFORMATION = TDI_CONNECTION_INFORMATION*;

// What a provider-information query answers (40 bytes).
struct TDI_PROVIDER_INFO {
  ULONG Version;
  ULONG MaxSendSize;  // the most bytes one send takes
  ULONG MaxConnectionUserData;
  ULONG MaxDatagramSize;
  ULONG ServiceFlags;
  ULONG MinimumLookaheadData;
  ULONG MaximumLookaheadData;
  ULONG NumberOfResources;
  LARGE_INTEGER StartTime;
};
static_assert(sizeof(TDI_PROVIDER_INFO) == 40 && offsetof(TDI_PROVIDER_INFO, MaxSendSize) == 4);

// The parameters of the stack location, by request.
struct TDI_REQUEST_KERNEL {  // listen, connect, disconnect, accept
  ULONG_PTR RequestFlags;
  PTDI_CONNECTION_INFORMATION RequestConnectionInformation;
  PTDI_CONNECTION_INFORMATION ReturnConnectionInformation;
  PVOID RequestSpecific;  // connect and disconnect: a time-out (PLARGE_INTEGER), not used here
};
struct TDI_REQUEST_KERNEL_ASSOCIATE {
  HANDLE AddressHandle;
  PFILE_OBJECT AddressObject;
};
struct TDI_REQUEST_KERNEL_SEND {
  ULONG SendLength;
  ULONG SendFlags;
};
struct TDI_REQUEST_KERNEL_RECEIVE {
  ULONG ReceiveLength;
  ULONG ReceiveFlags;
};
struct TDI_REQUEST_KERNEL_SENDDG {
  ULONG SendLength;
  PTDI_CONNECTION_INFORMATION SendDatagramInformation;
};
struct TDI_REQUEST_KERNEL_RECEIVEDG {
  ULONG ReceiveLength;
  PTDI_CONNECTION_INFORMATION ReceiveDatagramInformation;
  PTDI_CONNECTION_INFORMATION ReturnDatagramInformation;
  ULONG ReceiveFlags;
};
struct TDI_REQUEST_KERNEL_QUERY_INFORMATION {
  LONG QueryType;
  PTDI_CONNECTION_INFORMATION RequestConnectionInformation;
};
static_assert(sizeof(TDI_REQUEST_KERNEL) <= sizeof(IO_STACK_LOCATION::Parameters));
static_assert(sizeof(TDI_REQUEST_KERNEL_RECEIVEDG) <= sizeof(IO_STACK_LOCATION::Parameters));

template <class T>
T* TdiRequestParameters(PIO_STACK_LOCATION sp) {
  return reinterpret_cast<T*>(&sp->Parameters);
}

// ---- Request builders --------------------------------------------------------------------------
// Each fills the next stack location of `irp` (from IoAllocateIrp with the device's StackSize) for
// the transport device `device` and the address or connection object `file`, and sets `routine`
// (when given) as its completion routine, called on success, error and cancel.

inline void TdiBuildInternalDeviceControl(PIRP irp, PDEVICE_OBJECT device, PFILE_OBJECT file, UCHAR minor,
                                          PIO_COMPLETION_ROUTINE routine, PVOID context) {
  PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
  *sp = IO_STACK_LOCATION{};
  sp->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  sp->MinorFunction = minor;
  sp->DeviceObject = device;
  sp->FileObject = file;
  irp->Tail.Overlay.OriginalFileObject = file;
  irp->MdlAddress = nullptr;
  if (routine) IoSetCompletionRoutine(irp, routine, context, TRUE, TRUE, TRUE);
}

inline void TdiBuildAssociateAddress(PIRP irp, PDEVICE_OBJECT device, PFILE_OBJECT connection,
                                     PIO_COMPLETION_ROUTINE routine, PVOID context, HANDLE address) {
  TdiBuildInternalDeviceControl(irp, device, connection, TDI_ASSOCIATE_ADDRESS, routine, context);
  TdiRequestParameters<TDI_REQUEST_KERNEL_ASSOCIATE>(IoGetNextIrpStackLocation(irp))->AddressHandle = address;
}

inline void TdiBuildDisassociateAddress(PIRP irp, PDEVICE_OBJECT device, PFILE_OBJECT connection,
                                        PIO_COMPLETION_ROUTINE routine, PVOID context) {
  TdiBuildInternalDeviceControl(irp, device, connection, TDI_DISASSOCIATE_ADDRESS, routine, context);
}

inline void TdiBuildConnectionRequest(PIRP irp, PDEVICE_OBJECT device, PFILE_OBJECT connection, UCHAR minor,
                                      PIO_COMPLETION_ROUTINE routine, PVOID context, ULONG flags,
                                      PVOID specific, PTDI_CONNECTION_INFORMATION request_info,
                                      PTDI_CONNECTION_INFORMATION return_info) {
  TdiBuildInternalDeviceControl(irp, device, connection, minor, routine, context);
  auto* p = TdiRequestParameters<TDI_REQUEST_KERNEL>(IoGetNextIrpStackLocation(irp));
  p->RequestFlags = flags;
  p->RequestConnectionInformation = request_info;
  p->ReturnConnectionInformation = return_info;
  p->RequestSpecific = specific;
}

// Listen: completes when a peer connects (no flags: the transport accepts at once); the return
// information receives the peer's address.
inline void TdiBuildListen(PIRP irp, PDEVICE_OBJECT device, PFILE_OBJECT connection,
                           PIO_COMPLETION_ROUTINE routine, PVOID context, ULONG flags,
                           PTDI_CONNECTION_INFORMATION request_info, PTDI_CONNECTION_INFORMATION return_info) {
  TdiBuildConnectionRequest(irp, device, connection, TDI_LISTEN, routine, context, flags, nullptr,
                            request_info, return_info);
}

// Connect to the request information's remote address.
inline void TdiBuildConnect(PIRP irp, PDEVICE_OBJECT device, PFILE_OBJECT connection,
                            PIO_COMPLETION_ROUTINE routine, PVOID context, PLARGE_INTEGER timeout,
                            PTDI_CONNECTION_INFORMATION request_info, PTDI_CONNECTION_INFORMATION return_info) {
  TdiBuildConnectionRequest(irp, device, connection, TDI_CONNECT, routine, context, 0, timeout, request_info,
                            return_info);
}

inline void TdiBuildDisconnect(PIRP irp, PDEVICE_OBJECT device, PFILE_OBJECT connection,
                               PIO_COMPLETION_ROUTINE routine, PVOID context, PLARGE_INTEGER timeout, ULONG flags,
                               PTDI_CONNECTION_INFORMATION request_info,
                               PTDI_CONNECTION_INFORMATION return_info) {
  TdiBuildConnectionRequest(irp, device, connection, TDI_DISCONNECT, routine, context, flags, timeout,
                            request_info, return_info);
}

// Send `length` bytes of the MDL chain.
inline void TdiBuildSend(PIRP irp, PDEVICE_OBJECT device, PFILE_OBJECT connection, PIO_COMPLETION_ROUTINE routine,
                         PVOID context, PMDL mdl, ULONG flags, ULONG length) {
  TdiBuildInternalDeviceControl(irp, device, connection, TDI_SEND, routine, context);
  irp->MdlAddress = mdl;
  auto* p = TdiRequestParameters<TDI_REQUEST_KERNEL_SEND>(IoGetNextIrpStackLocation(irp));
  p->SendLength = length;
  p->SendFlags = flags;
}

// Receive up to `length` bytes into the MDL chain; completes with what arrived (at least one byte,
// or none once the peer closed the connection in order).
inline void TdiBuildReceive(PIRP irp, PDEVICE_OBJECT device, PFILE_OBJECT connection,
                            PIO_COMPLETION_ROUTINE routine, PVOID context, PMDL mdl, ULONG flags, ULONG length) {
  TdiBuildInternalDeviceControl(irp, device, connection, TDI_RECEIVE, routine, context);
  irp->MdlAddress = mdl;
  auto* p = TdiRequestParameters<TDI_REQUEST_KERNEL_RECEIVE>(IoGetNextIrpStackLocation(irp));
  p->ReceiveLength = length;
  p->ReceiveFlags = flags;
}

inline void TdiBuildSendDatagram(PIRP irp, PDEVICE_OBJECT device, PFILE_OBJECT address,
                                 PIO_COMPLETION_ROUTINE routine, PVOID context, PMDL mdl, ULONG length,
                                 PTDI_CONNECTION_INFORMATION send_info) {
  TdiBuildInternalDeviceControl(irp, device, address, TDI_SEND_DATAGRAM, routine, context);
  irp->MdlAddress = mdl;
  auto* p = TdiRequestParameters<TDI_REQUEST_KERNEL_SENDDG>(IoGetNextIrpStackLocation(irp));
  p->SendLength = length;
  p->SendDatagramInformation = send_info;
}

// Receive one datagram; the return information receives the sender's address. A datagram longer
// than `length` fills the buffer and completes with STATUS_BUFFER_OVERFLOW.
inline void TdiBuildReceiveDatagram(PIRP irp, PDEVICE_OBJECT device, PFILE_OBJECT address,
                                    PIO_COMPLETION_ROUTINE routine, PVOID context, PMDL mdl, ULONG length,
                                    PTDI_CONNECTION_INFORMATION receive_info,
                                    PTDI_CONNECTION_INFORMATION return_info, ULONG flags) {
  TdiBuildInternalDeviceControl(irp, device, address, TDI_RECEIVE_DATAGRAM, routine, context);
  irp->MdlAddress = mdl;
  auto* p = TdiRequestParameters<TDI_REQUEST_KERNEL_RECEIVEDG>(IoGetNextIrpStackLocation(irp));
  p->ReceiveLength = length;
  p->ReceiveDatagramInformation = receive_info;
  p->ReturnDatagramInformation = return_info;
  p->ReceiveFlags = flags;
}

// Query `type` into the MDL's buffer (on any object of the transport, or its device opened
// without attributes).
inline void TdiBuildQueryInformation(PIRP irp, PDEVICE_OBJECT device, PFILE_OBJECT file,
                                     PIO_COMPLETION_ROUTINE routine, PVOID context, LONG type, PMDL mdl) {
  TdiBuildInternalDeviceControl(irp, device, file, TDI_QUERY_INFORMATION, routine, context);
  irp->MdlAddress = mdl;
  TdiRequestParameters<TDI_REQUEST_KERNEL_QUERY_INFORMATION>(IoGetNextIrpStackLocation(irp))->QueryType = type;
}
