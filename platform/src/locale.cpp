/*
 * Maps Windows locale names onto setlocale and gives a scoped, per-thread switch to C.UTF-8
 * character types.
 */
#include "qelplat/locale.h"

#include <strings.h>

#include <clocale>
#include <initializer_list>

namespace qelplat {

const char* SetRuntimeLocale(int category, const char* windowsName) {
  if (!windowsName) return setlocale(category, nullptr);
  // "chs" or "chinese", in any case, tries Chinese UTF-8 names, then C.UTF-8; null when none is
  // available.
  if (strcasecmp(windowsName, "chs") == 0 || strcasecmp(windowsName, "chinese") == 0) {
    for (const char* candidate : {"zh_CN.UTF-8", "zh_CN.utf8", "C.UTF-8"}) {
      if (const char* set = setlocale(category, candidate)) return set;
    }
    return nullptr;
  }
  return setlocale(category, windowsName);
}

CUtf8Locale::CUtf8Locale() : m_locale(newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr)) {}

CUtf8Locale::~CUtf8Locale() {
  if (m_locale) freelocale(m_locale);
}

CUtf8Locale::CScope::CScope(const CUtf8Locale& utf8) {
  // uselocale changes only this thread, and the destructor restores m_previous; nothing is
  // switched when the locale could not be made.
  if (utf8.m_locale) m_previous = uselocale(utf8.m_locale);
}

CUtf8Locale::CScope::~CScope() {
  if (m_previous) uselocale(m_previous);
}

}  // namespace qelplat
