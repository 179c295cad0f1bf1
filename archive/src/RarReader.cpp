#include "RarReader.h"

#include <archive.h>
#include <archive_entry.h>
#include <libdeflate.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "EntryName.h"
#include "ItemKind.h"
#include "RarLayout.h"
#include "qelplat/codepage.h"
#include "qelplat/confined.h"
#include "qelplat/locale.h"
#include "qelplat/shell.h"

namespace QelCompress {

struct RarArchive {
  archive* reader = nullptr;
  archive_entry* entry = nullptr;
  std::set<std::string> written;  // the paths this unpack has written a file to
  // The headers as our own reading found them: libarchive reads the items, but does not say everything
  // that decides whether an item can be delivered whole.
  TRarLayout layout;
  std::unique_ptr<CArchiveFile> file;  // the archive, for the bytes of stored items
  std::vector<unsigned char> buffer;
  size_t next = 0;  // the layout's item that libarchive's next header must be
  const TRarItem* item = nullptr;
  qelplat::CUtf8Locale utf8;  // libarchive hands over names through the locale
};

// libarchive hands names over through the locale: in one that is not UTF-8 (a program that never set one)
// a RAR 1.5-4.x Unicode name is lost. Every call that reads names reads them as UTF-8.
RarArchive* RAROpenArchiveEx(const wchar_t* path) {
  std::unique_ptr<RarArchive> rar(new RarArchive);
  qelplat::CUtf8Locale::CScope utf8(rar->utf8);
  rar->file = std::make_unique<CArchiveFile>(path);
  rar->layout = ReadRarLayout(*rar->file);
  // One volume of several holds only part of the package; with its headers encrypted, nothing can be
  // known of its items.
  if (rar->layout.volume || rar->layout.encrypted_headers) return nullptr;
  rar->reader = archive_read_new();
  if (!rar->reader) return nullptr;
  archive_read_support_format_rar(rar->reader);
  archive_read_support_format_rar5(rar->reader);
  if (archive_read_open_filename(rar->reader, qelplat::WideToPath(path).c_str(), 64 * 1024) != ARCHIVE_OK) {
    archive_read_free(rar->reader);
    return nullptr;
  }
  return rar.release();
}

int RARReadHeaderEx(RarArchive* rar) {
  qelplat::CUtf8Locale::CScope utf8(rar->utf8);
  int rc = archive_read_next_header(rar->reader, &rar->entry);
  rar->item = nullptr;
  // The end only when both readings end together, after every header: an item libarchive passed over
  // would be missing from the package.
  if (rc == ARCHIVE_EOF) {
    return rar->layout.complete && rar->next == rar->layout.items.size() ? RAR_END_ARCHIVE : RAR_BAD_DATA;
  }
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return RAR_BAD_DATA;
  // An item past what our reading could follow cannot be checked.
  if (rar->next >= rar->layout.items.size()) return RAR_BAD_DATA;
  const TRarItem& item = rar->layout.items[rar->next++];
  if (archive_entry_is_encrypted(rar->entry) || item.encrypted) return RAR_ENCRYPTED;
  // Cut at a volume's edge, or bytes that are another item's (a hard link or a file copy, whichever of the
  // two readings says so): the item cannot be written whole.
  if (item.split || item.copy || archive_entry_hardlink(rar->entry)) return RAR_BAD_DATA;
  rar->item = &item;  // only an item that can be written is ever processed
  return RAR_SUCCESS;
}

namespace {

const uint64_t kStoredPiece = 1024 * 1024;

// The item's unpacked data as it went to the file: its CRC32 and length.
struct TDataSum {
  uint32_t crc = 0;
  uint64_t size = 0;

  void Add(const void* data, size_t n) {
    crc = libdeflate_crc32(crc, data, n);
    size += n;
  }
};

int WriteData(RarArchive* rar, qelplat::CConfinedFile& out, TDataSum* sum) {
  char buffer[64 * 1024];
  for (;;) {
    la_ssize_t n = archive_read_data(rar->reader, buffer, sizeof buffer);
    if (n == 0) return RAR_SUCCESS;
    if (n < 0) return RAR_BAD_DATA;
    if (!out.Write(buffer, static_cast<size_t>(n))) return RAR_WRITE;
    sum->Add(buffer, static_cast<size_t>(n));
  }
}

// Stored data straight from the archive file, in large pieces: the bytes libarchive would hand over as they
// are, without its own pass over each of them (a zlib CRC-32 it never compares, which costs as much as
// writing the bytes).
int WriteStored(RarArchive* rar, const TRarItem& item, qelplat::CConfinedFile& out, TDataSum* sum) {
  std::vector<unsigned char>& piece = rar->buffer;
  for (uint64_t done = 0; done < item.packed; done += piece.size()) {
    if (!rar->file->Read(item.data_at + done, std::min<uint64_t>(item.packed - done, kStoredPiece), &piece)) {
      return RAR_BAD_DATA;
    }
    if (!out.Write(piece.data(), piece.size())) return RAR_WRITE;
    sum->Add(piece.data(), piece.size());
  }
  return RAR_SUCCESS;
}

// The bytes libarchive keeps in an entry's text (its name, a link's target), as UTF-8 where it has them so.
std::string EntryText(const char* utf8, const char* local) { return utf8 ? utf8 : local ? local : ""; }

// A symbolic link is written as a plain file holding the link's text, as a zip's link item is: a package
// never makes a link, and never leaves out an item it holds. RAR 1.5-4.x stores that text as the item's
// data; RAR5 in its header, with no data.
int WriteLinkText(RarArchive* rar, qelplat::CConfinedFile& out, TDataSum* sum, std::string* text) {
  *text = EntryText(archive_entry_symlink_utf8(rar->entry), archive_entry_symlink(rar->entry));
  if (!rar->item->link_in_header) sum->Add(text->data(), text->size());
  return out.Write(text->data(), text->size()) ? RAR_SUCCESS : RAR_WRITE;
}

// libarchive leaves stored data unchecked: what was written must be what the header says it packed. A link
// whose target the header holds has no data; its size is the target's length, or 0 as some writers leave it.
bool AsPacked(const TRarItem& item, const TDataSum& sum, const std::string& linkText) {
  if (item.has_crc && sum.crc != item.crc) return false;
  if (!item.size_known) return true;
  if (item.link_in_header) return sum.size == 0 && (item.size == 0 || item.size == linkText.size());
  return sum.size == item.size;
}

}  // namespace

int RARProcessFileW(RarArchive* rar, const wchar_t* destDir) {
  if (!rar->item) return RAR_BAD_DATA;  // no header read, or one refused
  qelplat::CUtf8Locale::CScope utf8(rar->utf8);
  std::string stored = EntryText(archive_entry_pathname_utf8(rar->entry), archive_entry_pathname(rar->entry));
  std::string relative;
  // A name that would leave the destination is refused, not written elsewhere.
  if (stored.empty() || !RelativePathOf(SanitizeEntryName(qelplat::PathToWide(stored), NAME_WINDOWS), &relative)) {
    return RAR_BAD_DATA;
  }
  std::string root = qelplat::WideToPath(destDir);
  bool link = archive_entry_filetype(rar->entry) == AE_IFLNK;
  const TRarItem& item = *rar->item;
  // Only the header makes a folder, never libarchive's reading of the attributes or the Unix mode.
  EItemKind kind = link ? ITEM_FILE : KindOfItem(item.folder, false, !item.size_known || item.size > 0);
  if (kind == ITEM_REFUSED) return RAR_BAD_DATA;
  if (kind == ITEM_FOLDER) return qelplat::MakeFoldersBelow(root, relative) ? RAR_SUCCESS : RAR_WRITE;
  // Two items never land on one path: the later one would silently replace the earlier.
  if (!rar->written.insert(relative).second) return RAR_BAD_DATA;
  // Every other item is written as a plain file with the data it holds, whatever its type (a device or a
  // pipe holds none), as every zip item that is no folder is.
  qelplat::CConfinedFile out;
  if (!out.Create(root, relative)) return RAR_WRITE;
  TDataSum sum;
  std::string linkText;
  bool asItIs = item.stored && item.size_known && item.packed == item.size &&
                archive_entry_size(rar->entry) == static_cast<la_int64_t>(item.size);
  int rc = link     ? WriteLinkText(rar, out, &sum, &linkText)
           : asItIs ? WriteStored(rar, item, out, &sum)
                    : WriteData(rar, out, &sum);
  if (rc != RAR_SUCCESS) return rc;
  if (!AsPacked(item, sum, linkText)) return RAR_BAD_DATA;
  out.SetMode(archive_entry_perm(rar->entry) & 0777, false);
  FILETIME modified = qelplat::FileTimeFromInt64((static_cast<int64_t>(archive_entry_mtime(rar->entry)) + 11644473600LL) *
                                                 10000000LL);
  out.SetTimes(modified, modified);
  return out.Close() ? RAR_SUCCESS : RAR_WRITE;
}

int RARCloseArchive(RarArchive* rar) {
  if (!rar) return RAR_SUCCESS;
  archive_read_free(rar->reader);
  delete rar;
  return RAR_SUCCESS;
}

int UnrarToFolder(const wchar_t* archive, const wchar_t* destDir) {
  SHCreateDirectoryExW(nullptr, destDir, nullptr);
  std::unique_ptr<RarArchive, int (*)(RarArchive*)> rar(RAROpenArchiveEx(archive), RARCloseArchive);
  if (!rar) return -1;
  for (;;) {
    int header = RARReadHeaderEx(rar.get());
    if (header == RAR_END_ARCHIVE) return 0;
    // Without a header there is no current file: a damaged archive ends here.
    if (header != RAR_SUCCESS) return -1;
    if (RARProcessFileW(rar.get(), destDir) != RAR_SUCCESS) return -1;
  }
}

}  // namespace QelCompress
