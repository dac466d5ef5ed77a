// Code-page conversion and wide formatting.
#pragma once

#include <cstdarg>

#include "ce/types.h"

#define CP_ACP 0
#define CP_OEMCP 1
#define CP_UTF8 65001
#define MB_PRECOMPOSED 0x00000001
#define MB_ERR_INVALID_CHARS 0x00000008
#define WC_COMPOSITECHECK 0x00000200
#define WC_DEFAULTCHAR 0x00000040
#define WC_NO_BEST_FIT_CHARS 0x00000400

// CP_ACP is the code page of the host setting CE_ACP (949 when unset). A length of -1 means
// zero-terminated, terminator included in the count. A zero output size asks for the length.
// Caveats: an invalid sequence becomes "?" (U+FFFD for UTF-8); flags other than
// MB_ERR_INVALID_CHARS are ignored.
int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar);

// Characters the code page cannot express become the default character ("?" unless given);
// with flags 0 the best-fit mapping applies first (U+00E9 becomes "e"). Caveat: lpDefaultChar
// is written as given, all its bytes, once per unconvertible unit.
int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                        LPBOOL lpUsedDefaultChar);

// Makes the letters of a wide text small in place, as the device's file names compare: returns
// the units processed. Caveat: folds ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic and the
// full-width Latin letters; other scripts stay as they are.
DWORD CharLowerBuffW(LPWSTR lpsz, DWORD cchLength);

// TRUE when the code page can be converted here (CP_ACP and CP_OEMCP are no code pages).
BOOL IsValidCodePage(UINT CodePage);

// %s takes a wide string, %S and %hs a narrow one; %c, %d, %i, %u, %x, %X, %p, %%, flags,
// width and precision as in printf. Output stops at 1024 units with its terminator; the count
// returned leaves the terminator out (0 without an output buffer). Caveats: no floating point
// (the device's wsprintf has none either); %p prints all the digits of a host pointer.
int wsprintfW(LPWSTR lpOut, LPCWSTR lpFmt, ...);
int wvsprintfW(LPWSTR lpOut, LPCWSTR lpFmt, va_list arglist);

// Units before the terminator; 0 for a null pointer.
int lstrlenW(LPCWSTR lpString);
