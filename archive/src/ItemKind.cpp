/*
 * Without data, either sign makes a folder; with data, only the name refuses it.
 */
#include "ItemKind.h"

namespace QelCompress {

EItemKind KindOfItem(bool named, bool marked, bool holdsData) {
  if (!holdsData) return named || marked ? ITEM_FOLDER : ITEM_FILE;
  return named ? ITEM_REFUSED : ITEM_FILE;
}

}  // namespace QelCompress
