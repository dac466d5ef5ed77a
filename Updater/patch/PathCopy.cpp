#include "patch/PathCopy.h"

#include <new>

CWideCopy::CWideCopy(LPCSTR pszAnsi) {
    if (pszAnsi == NULL) return;
    int n = MultiByteToWideChar(CP_ACP, 0, pszAnsi, -1, NULL, 0);
    if (n <= 0) return;
    m_pszWide = new (std::nothrow) WCHAR[n + 1];
    if (m_pszWide == NULL) return;
    MultiByteToWideChar(CP_ACP, 0, pszAnsi, -1, m_pszWide, n);
    m_pszWide[n] = 0;
}

CAnsiCopy::CAnsiCopy(LPCWSTR pszWide) {
    if (pszWide == NULL) return;
    int n = WideCharToMultiByte(CP_ACP, 0, pszWide, -1, NULL, 0, NULL, NULL);
    if (n <= 0) return;
    m_pszAnsi = new (std::nothrow) char[n + 1];
    if (m_pszAnsi == NULL) return;
    WideCharToMultiByte(CP_ACP, 0, pszWide, -1, m_pszAnsi, n, NULL, NULL);
    m_pszAnsi[n] = 0;
}
