// Image files as devices. The image adapter answers the requests of the drive classes over a
// regular file: plain block transfers (capacity, block reads and writes), the drive geometry,
// the partition length, the medium check and the volume lock. The same block transfers over a
// store of blocks serve the POSIX block devices (BlockStore below).
#ifndef MIRRANE_PLATFORM_BLOCK_DEVICE_IMAGE_H_
#define MIRRANE_PLATFORM_BLOCK_DEVICE_IMAGE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/block_device.h"
#include "platform/image_format.h"

namespace mirrane::platform {

// Why an image cannot be served, as far as opening it tells.
enum class ImageProblem {
  kNone,
  kNoAnswer,         // the server does not answer (refused, unreachable, unknown name, silent)
  kNoRangeRequests,  // the web server sends whole files only
  kNotFound,         // the web server has no such file (404)
  kHelperMissing,    // the program that reads it (nbdkit, qemu-nbd) is not installed
  kExportMissing,    // the NBD server has no export of that name
  kFormatNotHere,    // a format this system cannot read (Windows: anything but raw)
  kCannotOpen,       // the helper or the server refused it; see the detail
};

// How an image is to be opened.
struct ImageOpening {
  ImageFormat format = ImageFormat::kAuto;
  bool writable = false;
};

// What opening an image learnt.
struct ImageFacts {
  ImageFormat format = ImageFormat::kRaw;  // the format it is read as
  bool probed = false;                     // told by its header rather than by the caller
  ImageProblem problem = ImageProblem::kNone;
  std::string helper;  // the program of kHelperMissing
  std::string detail;  // the server's or the helper's own words, one line, without credentials
};

// How long the transfers wait for a source that dropped before they fail (60 s unless a test
// changes it); the pauses between attempts grow from 0.5 s to 10 s.
void SetImageSourceWait(std::chrono::milliseconds wait);
std::chrono::milliseconds ImageSourceWait();

// A regular file with positioned reads and writes: one system call each (pread / pwrite, or
// ReadFile / WriteFile with an offset).
class PositionedFile {
 public:
  // Opens a disk image for what its guest sees: a raw file as it is, any other format (POSIX:
  // qcow2, vmdk, vhdx, vpc, vdi, qed) through QEMU's block layer (qemu-nbd), an image behind a
  // URL through libnbd. `facts` (when given) says what it was read as, or why it cannot be.
  static std::unique_ptr<PositionedFile> OpenImage(const std::wstring& path,
                                                   const ImageOpening& opening, ImageFacts* facts,
                                                   std::uint32_t* lastError);
  // Opens an existing regular file; null on failure with the reason in `lastError`. Opening
  // never waits on what the path names: a FIFO, a directory, a device or a socket is refused
  // (ERROR_INVALID_PARAMETER) at once.
  static std::unique_ptr<PositionedFile> Open(const std::wstring& path, bool writable,
                                              std::uint32_t* lastError);
  // Creates a file, or empties an existing one, for reading and writing; refuses what Open
  // refuses, except that a POSIX block device is written in place.
  static std::unique_ptr<PositionedFile> Create(const std::wstring& path, std::uint32_t* lastError);
  // Creates a new, empty file beside `target` (in its folder, under a name of its own, created
  // exclusively), for reading and writing, that takes the target's place only through Commit;
  // until then the target stays as it was, and the new file is removed when it is closed. It
  // gets the permissions of the file it replaces, or those a new file gets. Fails when the
  // target exists and is no regular file. On POSIX the target's symbolic link is followed.
  static std::unique_ptr<PositionedFile> CreateBeside(const std::wstring& target,
                                                      std::uint32_t* lastError);
  virtual ~PositionedFile() = default;

  // One transfer of up to `size` bytes; `done` may be less than `size`. 0 bytes read means the
  // end of the file.
  virtual bool ReadAt(std::uint64_t offset, void* buffer, std::uint32_t size,
                      std::uint32_t* done) = 0;
  virtual bool WriteAt(std::uint64_t offset, const void* buffer, std::uint32_t size,
                       std::uint32_t* done) = 0;
  virtual bool Size(std::uint64_t* size) = 0;
  // Copies the bytes of `source` from `offset` up to `offset + size` (or the source's end) to the
  // same place in this file inside the system (copy_file_range), leaving the source's holes
  // unwritten. False when the system cannot copy between these two files (another file system,
  // no such call): nothing is then promised written, and the caller copies through memory.
  virtual bool CopyRangeFrom(PositionedFile& source, std::uint64_t offset, std::uint64_t size) {
    (void)source, (void)offset, (void)size;
    return false;
  }
  // A new system file handle on this file, for a SystemFile to own (BlockDevice::SendableFile),
  // when it is a regular file of this system; -1 otherwise (an image behind a connection, Windows).
  virtual std::intptr_t DuplicateHandle() { return -1; }
  // Makes what was written durable (fsync, FlushFileBuffers).
  virtual bool Flush() = 0;
  // Cuts or extends the file to `size` bytes; an extended part reads as zeros and, where the
  // file system keeps files sparse, takes no space.
  virtual bool SetSize(std::uint64_t size) = 0;
  // Makes what was written durable and, for a file from CreateBeside, moves it onto its target,
  // replacing it. After a failure the target is as it was. The file may be read and written
  // no more afterwards.
  virtual bool Commit() = 0;
  // An advisory lock on the whole file, held by this open file until Unlock or until it is
  // closed: exclusive, or shared with other shared holders. Fails at once with
  // ERROR_LOCK_VIOLATION (or the system's reason) while another open file holds a lock that
  // conflicts; it never waits and never keeps anyone from reading or writing the file.
  virtual bool TryLock(bool exclusive) = 0;
  virtual bool Unlock() = 0;
  virtual std::uint32_t LastError() const = 0;
  // A file's health is always good; a source behind a connection says how it fares.
  virtual SourceHealth Health() const { return {}; }
};

// Whether `path` names an image behind a URL rather than a file (POSIX: nbd://, nbds://,
// nbd+unix://, nbds+unix://, http://, https://).
bool NamesImageUrl(const std::wstring& path);

// Whether two paths name the same existing file (the same device and inode, or the same volume
// and file index), however they are spelt. False when either cannot be looked up.
bool IsSameFile(const std::wstring& first, const std::wstring& second);

// Reads the whole of a small file into `contents`: a regular file, or on POSIX a pipe or FIFO
// (a shell's process substitution, standard input), read until its writer closes it. Nothing
// waits on what the path names: a FIFO without a writer reads as empty, and a pipe that has not
// ended within `wait` is given up. False for other kinds (directories, devices, sockets), a
// failed read, more than `limit` bytes, or a pipe given up.
bool ReadSmallFile(const std::wstring& path, std::size_t limit, std::chrono::milliseconds wait,
                   std::string* contents);

// What the block transfers need of a store of blocks.
class BlockStore {
 public:
  virtual ~BlockStore() = default;
  virtual bool StoreReadAt(std::uint64_t offset, void* buffer, std::uint32_t size,
                           std::uint32_t* done) = 0;
  virtual bool StoreWriteAt(std::uint64_t offset, const void* buffer, std::uint32_t size,
                            std::uint32_t* done) = 0;
  // The size in bytes, asked of the system; false when it cannot be learned.
  virtual bool StoreSize(std::uint64_t* size) = 0;
  // The size a read goes by: the size last learned where the store keeps it, so that a read
  // asks the system for nothing but its data. A store that has shrunk since reads as zeros past
  // its end (a positioned read's short count tells where it ends).
  virtual bool StoreSizeForRead(std::uint64_t* size) { return StoreSize(size); }
  virtual std::uint32_t StoreBlockSize() = 0;
  virtual bool StoreWritable() = 0;
  virtual std::uint32_t StoreLastError() = 0;
};

// The block transfers of BlockDevice (BlockCapacity, ReadBlocks, WriteBlocks) on `store`. The store
// holds ceil(size / block size) blocks; the part of the last block past the end reads as zeros,
// and a write may reach into it only with zeros, so the store never grows. A read goes by
// StoreSizeForRead, the capacity and a write by StoreSize. False with a last-error value for
// no medium (kErrorNotReady), a range of other than whole blocks (kErrorInvalidParameter), one
// past the last block (kErrorSectorNotFound), a store that may not be written
// (kErrorWriteProtect) or a failed transfer (the store's reason).
bool StoreCapacity(BlockStore& store, std::uint32_t* blockSize, std::uint64_t* blocks,
                   std::uint32_t* lastError);
bool ReadStoreBlocks(BlockStore& store, std::uint64_t offset, void* buffer, std::uint32_t length,
                     std::uint32_t* lastError);
bool WriteStoreBlocks(BlockStore& store, std::uint64_t offset, const void* buffer,
                      std::uint32_t length, std::uint32_t* lastError);

// How an image file is presented.
enum class ImageMedium {
  kCdRom,      // 2048-byte blocks, opened for reading only
  kRemovable,  // 512-byte blocks, removable media
  kHardDisk,   // 512-byte blocks, fixed media
};

// The device system that opens image files as the given medium, read as `format`. Static; never
// freed. Its devices answer Writable() and Health() for the image.
BlockDeviceSystem* ImageBlockDevices(ImageMedium medium, ImageFormat format = ImageFormat::kAuto);

}  // namespace mirrane::platform

#endif  // MIRRANE_PLATFORM_BLOCK_DEVICE_IMAGE_H_
