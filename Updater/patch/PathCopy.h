// Copies of a path in the other character width, made for one system call and released when the
// holder goes out of scope, on every path out of the operation.
#pragma once

#include "ce/ce.h"

// The wide copy of an ANSI path (CP_ACP). Empty (null) when the text is null, cannot be
// converted or no memory is left for the copy.
class CWideCopy {
  public:
    explicit CWideCopy(LPCSTR pszAnsi);
    ~CWideCopy() { delete[] m_pszWide; }
    CWideCopy(const CWideCopy&) = delete;
    CWideCopy& operator=(const CWideCopy&) = delete;

    operator LPCWSTR() const { return m_pszWide; }

  private:
    LPWSTR m_pszWide = NULL;
};

// The ANSI copy (CP_ACP) of a wide path; null as above.
class CAnsiCopy {
  public:
    explicit CAnsiCopy(LPCWSTR pszWide);
    ~CAnsiCopy() { delete[] m_pszAnsi; }
    CAnsiCopy(const CAnsiCopy&) = delete;
    CAnsiCopy& operator=(const CAnsiCopy&) = delete;

    operator LPCSTR() const { return m_pszAnsi; }

  private:
    LPSTR m_pszAnsi = NULL;
};
