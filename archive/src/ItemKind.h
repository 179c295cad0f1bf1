#pragma once
// What an archive item is unpacked as, in a zip and in a rar alike. A folder holds no bytes: making one of
// an item that holds data would drop the data and report success.
namespace QelCompress {

enum EItemKind { ITEM_FILE, ITEM_FOLDER, ITEM_REFUSED };

// `named` is what the item's own header calls a folder (the rar directory flags, a zip name ending in a
// separator); `marked` what its attributes or Unix mode alone say. Named a folder while holding data, the
// item is refused; marked one while holding data, it is a file, as the archivers that read names (Info-ZIP,
// UnRAR) write it.
EItemKind KindOfItem(bool named, bool marked, bool holdsData);

}  // namespace QelCompress
