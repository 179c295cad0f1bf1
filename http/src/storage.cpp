/*
 * Provides the download's default storage as a Windows file handle, and a boost error category for
 * the Win32 codes its calls leave behind. file::open creates or opens the target for random-access
 * reading and writing. seek places the handle's pointer, and readv and writev each seek once, then
 * move every buffer in turn and return the summed byte count, or -1 on failure. default_storge
 * turns these into single-buffer reads and writes at an offset. Failures surface through
 * last_storage_error, which reads the thread's last error.
 */
#include "qelhttp/storage.hpp"

#include <new>

#include "qelplat/lasterror.h"

namespace qelhttp {

namespace {

namespace sys = boost::system;

// Gives each Win32 code a message and maps it to a portable errc condition, so callers can compare
// storage errors with generic ones such as no_space_on_device.
class CStorageCategory : public sys::error_category {
 public:
  const char* name() const noexcept override { return "storage"; }

  std::string message(int value) const override {
    switch (value) {
      case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
      case ERROR_PATH_NOT_FOUND: return "The system cannot find the path specified.";
      case ERROR_TOO_MANY_OPEN_FILES: return "The system cannot open the file.";
      case ERROR_ACCESS_DENIED: return "Access is denied.";
      case ERROR_INVALID_HANDLE: return "The handle is invalid.";
      case ERROR_NOT_ENOUGH_MEMORY: return "Not enough memory resources are available to process this command.";
      case ERROR_WRITE_PROTECT: return "The media is write protected.";
      case ERROR_GEN_FAILURE: return "A device attached to the system is not functioning.";
      case ERROR_SHARING_VIOLATION:
        return "The process cannot access the file because it is being used by another process.";
      case ERROR_FILE_EXISTS: return "The file exists.";
      case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
      case ERROR_DISK_FULL: return "There is not enough space on the disk.";
      case kNegativeSeek: return "An attempt was made to move the file pointer before the beginning of the file.";
      case ERROR_ALREADY_EXISTS: return "Cannot create a file when that file already exists.";
      case ERROR_FILENAME_EXCED_RANGE: return "The filename or extension is too long.";
      default: return "Unknown storage error " + std::to_string(value) + ".";
    }
  }

  sys::error_condition default_error_condition(int value) const noexcept override {
    switch (value) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND: return sys::errc::no_such_file_or_directory;
      case ERROR_TOO_MANY_OPEN_FILES: return sys::errc::too_many_files_open;
      case ERROR_ACCESS_DENIED: return sys::errc::permission_denied;
      case ERROR_INVALID_HANDLE: return sys::errc::bad_file_descriptor;
      case ERROR_NOT_ENOUGH_MEMORY: return sys::errc::not_enough_memory;
      case ERROR_WRITE_PROTECT: return sys::errc::read_only_file_system;
      case ERROR_GEN_FAILURE: return sys::errc::io_error;
      case ERROR_SHARING_VIOLATION: return sys::errc::device_or_resource_busy;
      case ERROR_FILE_EXISTS:
      case ERROR_ALREADY_EXISTS: return sys::errc::file_exists;
      case ERROR_INVALID_PARAMETER:
      case kNegativeSeek: return sys::errc::invalid_argument;
      case ERROR_DISK_FULL: return sys::errc::no_space_on_device;
      case ERROR_FILENAME_EXCED_RANGE: return sys::errc::filename_too_long;
      // An unmapped code stays a condition of this category, so it compares equal only to itself.
      default: return sys::error_condition(value, *this);
    }
  }

 private:
  // What a seek before the start of a file gives.
  static const int kNegativeSeek = 131;
};

// A failed call's error; one that left none still failed.
boost::system::error_code LastError() {
  const boost::system::error_code ec = last_storage_error();
  return ec ? ec : boost::system::error_code(ERROR_GEN_FAILURE, storage_category());
}

}  // namespace

const boost::system::error_category& storage_category() {
  // One instance is built on first use; error_code compares categories by address, so every
  // storage code must name this same object.
  static const CStorageCategory category;
  return category;
}

boost::system::error_code last_storage_error() {
  const DWORD code = GetLastError();
  // A zero last error gives an empty code, which tests false; write_block clears the last error
  // before writing so that a stale code is not mistaken for this write's.
  if (code == ERROR_SUCCESS) return boost::system::error_code();
  return boost::system::error_code(static_cast<int>(code), storage_category());
}

void file::open(const boost::filesystem::path& path, boost::system::error_code& ec) {
  // Reopening first releases any earlier handle, so the object never holds two.
  close();
  name_ = path.string();
  // OPEN_ALWAYS creates a missing file and keeps an existing one's bytes, which a resumed download
  // needs; FILE_SHARE_READ lets others read but not write while it is open.
  handle_ = CreateFileA(name_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_RANDOM_ACCESS, nullptr);
  if (handle_ == INVALID_HANDLE_VALUE) {
    ec = LastError();
    return;
  }
  mode_ = 2;
  ec.clear();
}

void file::close() {
  if (handle_ == INVALID_HANDLE_VALUE) return;
  CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
  name_.clear();
  mode_ = 0;
}

bool file::seek(int64_t offset, boost::system::error_code& ec) {
  LARGE_INTEGER distance{};
  // -1 means the current position: it is read, then set again, so the call is a seek in place.
  if (offset == -1) {
    LARGE_INTEGER current{};
    if (!SetFilePointerEx(handle_, distance, &current, FILE_CURRENT)) {
      ec = LastError();
      return false;
    }
    offset = current.QuadPart;
  }
  distance.QuadPart = offset;
  if (!SetFilePointerEx(handle_, distance, nullptr, FILE_BEGIN)) {
    ec = LastError();
    return false;
  }
  return true;
}

int64_t file::readv(const buffer_list& buffers, int64_t offset, boost::system::error_code& ec) {
  ec.clear();
  if (!seek(offset, ec)) return -1;
  int64_t total = 0;
  // Buffers are filled in order from the offset; a read that stops short at the end of the file is
  // no error, so the total can be less than asked, and is 0 at the end.
  for (const auto& buffer : buffers) {
    DWORD got = 0;
    if (!ReadFile(handle_, buffer.first, static_cast<DWORD>(buffer.second), &got, nullptr)) {
      ec = LastError();
      return -1;
    }
    total += got;
  }
  return total;
}

int64_t file::writev(const const_buffer_list& buffers, int64_t offset, boost::system::error_code& ec) {
  ec.clear();
  if (!seek(offset, ec)) return -1;
  int64_t total = 0;
  for (const auto& buffer : buffers) {
    DWORD put = 0;
    if (!WriteFile(handle_, buffer.first, static_cast<DWORD>(buffer.second), &put, nullptr)) {
      ec = LastError();
      return -1;
    }
    total += put;
  }
  return total;
}

int64_t default_storge::write(const char* buf, int64_t offset, int size) {
  // A negative size is refused before the cast to size_t would turn it into a huge length.
  if (size < 0) return -1;
  boost::system::error_code ec;
  // ec is dropped here; the failure stays in the thread's last error, where write_block reads it.
  return file_.writev({{buf, static_cast<size_t>(size)}}, offset, ec);
}

int64_t default_storge::read(char* buf, int64_t offset, int size) {
  if (size < 0) return -1;
  boost::system::error_code ec;
  return file_.readv({{buf, static_cast<size_t>(size)}}, offset, ec);
}

bool default_storge::eof() {
  LARGE_INTEGER zero{};
  LARGE_INTEGER position{};
  // If the position cannot be read, at is -1, which readv's seek takes as the current position.
  int64_t at = SetFilePointerEx(file_.handle(), zero, &position, FILE_CURRENT) ? position.QuadPart : -1;
  char byte = 0;
  boost::system::error_code ec;
  int64_t got = file_.readv({{&byte, 1}}, at, ec);
  if (at >= 0) {
    LARGE_INTEGER back{};
    back.QuadPart = at;
    SetFilePointerEx(file_.handle(), back, nullptr, FILE_BEGIN);
  }
  // True only when one byte at the current position reads as zero bytes; the pointer is put back
  // either way.
  return got == 0;
}

// Gives null when allocation fails; open_storage turns that null into ENOMEM.
storage_interface* default_storage_constructor() { return new (std::nothrow) default_storge; }

}  // namespace qelhttp
