#pragma once
// The runtime library's locale by its Windows name. "chs" (Chinese, simplified) becomes zh_CN.UTF-8 when
// that locale is installed, else C.UTF-8: the system code page is UTF-8 either way.
#include <locale.h>

namespace qelplat {
// setlocale(category, name) with the Windows names mapped; returns the locale set, or null.
const char* SetRuntimeLocale(int category, const char* windowsName);

// A locale whose multibyte text is UTF-8 (C.UTF-8, the rest as in C), for a library that converts text
// through the locale (libarchive's names): in one that is not UTF-8, such as a program that never set one,
// text is lost. Made once, it is the calling thread's for the life of each CUtf8Locale::CScope; other threads
// keep theirs. Should C.UTF-8 be missing, nothing changes.
class CUtf8Locale {
 public:
  CUtf8Locale();
  ~CUtf8Locale();
  CUtf8Locale(const CUtf8Locale&) = delete;
  CUtf8Locale& operator=(const CUtf8Locale&) = delete;

  class CScope {
   public:
    explicit CScope(const CUtf8Locale& utf8);
    ~CScope();
    CScope(const CScope&) = delete;
    CScope& operator=(const CScope&) = delete;

   private:
    locale_t m_previous = nullptr;
  };

 private:
  locale_t m_locale;
};

}  // namespace qelplat
