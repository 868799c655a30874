// Partition tables in master-boot-record form, read and written through the device they are given
// (a local disk's "Partition0", or a driver's own virtual disk): the routines send synchronous read
// and write requests to that device and wait for them, so they need PASSIVE_LEVEL and a device
// whose requests complete elsewhere.
//
// Sector 0 holds the disk signature (u32 at 0x1B8), four 16-byte entries at 0x1BE and the boot
// signature 0x55 0xAA at 0x1FE. An entry is {boot indicator 0x80 or 0, CHS of the first sector,
// type, CHS of the last sector, u32 first sector relative to its table, u32 sector count}. An entry
// of type 0x05 or 0x0F (an extended partition) leads to a further table sector of the same form
// whose used entry is one logical partition (its start relative to that sector) and whose
// container entry, if any, leads to the next (its start relative to the first extended
// partition). A layout lists the entries table by table, four per table.
#pragma once

#include "kernel/diskio.h"
#include "kernel/io.h"

// Reads the partition tables of `device` into a layout allocated from nonpaged pool (the caller
// frees it with ExFreePool). With `return_recognized_partitions` only the used entries are
// answered; otherwise every entry of every table (unused and extended ones too), four per table.
// Used entries get PartitionNumber 1, 2, ... in table order (their ordinal), the others 0; the
// HiddenSectors of an entry are its start relative to its table sector. A disk whose sector 0 has
// no boot signature answers an empty layout (count 0, signature 0). Failures: the status of a
// failed read, STATUS_INSUFFICIENT_RESOURCES, STATUS_INVALID_PARAMETER for a sector size that is
// not a multiple of 512, STATUS_DISK_CORRUPT_ERROR for a chain of tables that loops or is longer
// than 128 tables.
NTSTATUS IoReadPartitionTable(PDEVICE_OBJECT device, ULONG sector_size,
                              BOOLEAN return_recognized_partitions,
                              PDRIVE_LAYOUT_INFORMATION* layout);

// Sets the type of the partition whose ordinal among the used entries is `partition_number`
// (1, 2, ...), rewriting only its table sector. STATUS_INVALID_PARAMETER when there is no such
// partition or the type is unused or an extended type.
NTSTATUS IoSetPartitionInformation(PDEVICE_OBJECT device, ULONG sector_size,
                                   ULONG partition_number, ULONG partition_type);

// Writes `layout` as partition tables: its entries in groups of four (a count that is not a
// multiple of four is padded with unused entries), group 0 into the master boot record (keeping
// its boot code; the signature becomes layout->Signature), group g + 1 into the sector at the start
// of the first extended entry of group g. Trailing groups that hold no entries are not written.
// CHS fields are computed from `sectors_per_track` and `number_of_heads` (1023/heads-1/spt beyond
// cylinder 1023). The extended boot records are written before the master boot record, so a
// failure part-way leaves the old tables in force. PartitionNumber, HiddenSectors,
// RecognizedPartition and RewritePartition of the entries are not read. STATUS_INVALID_PARAMETER
// (nothing written) for offsets or lengths that are not whole sectors, a logical partition that
// does not lie after its table sector, numbers that do not fit the table's 32-bit fields, or
// entries in a group that no extended entry leads to.
NTSTATUS IoWritePartitionTable(PDEVICE_OBJECT device, ULONG sector_size, ULONG sectors_per_track,
                               ULONG number_of_heads, PDRIVE_LAYOUT_INFORMATION layout);
