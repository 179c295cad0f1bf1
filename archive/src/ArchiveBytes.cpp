/*
 * Two byte sources sharing one Size/Read pair, a Windows file handle and a block of memory, plus a
 * little-endian decoder. Read either fills the vector with exactly the bytes asked for or returns
 * false.
 */
#include "ArchiveBytes.h"

namespace QelCompress {

CArchiveFile::CArchiveFile(const wchar_t* path)
    : m_file(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr)) {}

CArchiveFile::~CArchiveFile() {
  if (m_file != INVALID_HANDLE_VALUE) CloseHandle(m_file);
}

bool CArchiveFile::Size(uint64_t* size) const {
  LARGE_INTEGER value{};
  if (m_file == INVALID_HANDLE_VALUE || !GetFileSizeEx(m_file, &value) || value.QuadPart < 0) return false;
  *size = static_cast<uint64_t>(value.QuadPart);
  return true;
}

bool CArchiveFile::Read(uint64_t offset, uint64_t size, std::vector<unsigned char>* bytes) const {
  // ReadFile takes a DWORD count and SetFilePointerEx a signed offset, so larger values would wrap
  // in the casts below.
  if (size > UINT32_MAX || offset > static_cast<uint64_t>(INT64_MAX)) return false;
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<int64_t>(offset);
  bytes->resize(static_cast<size_t>(size));  // every byte is read over: a buffer of that size is reused as it is
  DWORD got = 0;
  return SetFilePointerEx(m_file, at, nullptr, FILE_BEGIN) &&
         ReadFile(m_file, bytes->data(), static_cast<DWORD>(size), &got, nullptr) && got == size;
}

bool CArchiveMemory::Size(uint64_t* size) const {
  *size = m_size;
  return true;
}

bool CArchiveMemory::Read(uint64_t offset, uint64_t size, std::vector<unsigned char>* bytes) const {
  // Compares size with what is left after offset, so offset + size is never formed where it could
  // overflow; with m_size 10 and offset 8, a size of 3 fails.
  if (offset > m_size || size > m_size - offset) return false;
  bytes->assign(m_data + offset, m_data + offset + size);
  return true;
}

uint64_t LittleEndian(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  // Builds from the last byte down: {0x34, 0x12} with bytes 2 gives 0x1234.
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace QelCompress
