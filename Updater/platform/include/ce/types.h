// Basic types and constants of the device's system interface, declared for this project.
// WCHAR is a UTF-16 unit on every host, also where wchar_t is wider.
#pragma once

#include <cstddef>
#include <cstdint>

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = unsigned int;
using INT = int;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using BOOL = int;
using LPBOOL = BOOL*;
using LPDWORD = DWORD*;
using LPVOID = void*;
using LPCVOID = const void*;
using CHAR = char;
using LPSTR = char*;
using LPCSTR = const char*;
using WCHAR = char16_t;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using TCHAR = WCHAR;
using LPTSTR = LPWSTR;
using LPCTSTR = LPCWSTR;
using ATOM = WORD;
using UINT_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;
using WPARAM = UINT_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;
using HRESULT = LONG;
using HANDLE = void*;

// Opaque handle types: distinct pointer types so that a window is never passed as a DC.
#define CE_DECLARE_HANDLE(name) \
    struct name##__;            \
    using name = name##__*
CE_DECLARE_HANDLE(HWND);
CE_DECLARE_HANDLE(HDC);
CE_DECLARE_HANDLE(HGDIOBJ);
CE_DECLARE_HANDLE(HBITMAP);
CE_DECLARE_HANDLE(HBRUSH);
CE_DECLARE_HANDLE(HICON);
CE_DECLARE_HANDLE(HCURSOR);
CE_DECLARE_HANDLE(HMENU);
CE_DECLARE_HANDLE(HINSTANCE);
#undef CE_DECLARE_HANDLE
using HMODULE = HINSTANCE;

#define TRUE 1
#define FALSE 0
#ifndef NULL
#define NULL nullptr
#endif

// Wide literals: the device's sources write TEXT("..."); here that is a UTF-16 literal.
// Two steps, as on Win32, so that a macro naming a literal is expanded before it is widened.
#define __TEXT(s) u##s
#define TEXT(s) __TEXT(s)
#define _T(s) u##s

#define WINAPI
#define CALLBACK
#define APIENTRY

#define MAX_PATH 260

inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};
using LPSYSTEMTIME = SYSTEMTIME*;

struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};
using LPRECT = RECT*;

struct POINT {
    LONG x;
    LONG y;
};
