// Log formats of CPatchList and the fixed number each message prints.
//
// Every format but RMDIR's is filled with TAG_INFO, the operation's qualified name and its
// LINE_ number, then the message's own values, and ends in CR LF. The texts are code page 949
// bytes, written as escapes so that every compiler keeps them byte for byte; the readable text
// stands above each. The LINE_ numbers are what the log prints after the operation's name
// (CPatchList::CP[450]); logs gathered from devices are searched by them, so a number stays with
// its message whatever becomes of the code around it.
#pragma once

#include "log/UpdateLog.h"  // TAG_INFO

// Patch commands.
#define MSG_SLEEP_DONE "%s %s[%d] Sleep[%d]\r\n"
// 종료 윈도우이름[%s]
#define MSG_KILL_DONE "%s %s[%d] \xc1\xbe\xb7\xe1 \xc0\xa9\xb5\xb5\xbf\xec\xc0\xcc\xb8\xa7[%s]\r\n"
// 결과[%d] EXE 파일이름[%s]
#define MSG_RUN_DONE "%s %s[%d] \xb0\xe1\xb0\xfa[%d] EXE \xc6\xc4\xc0\xcf\xc0\xcc\xb8\xa7[%s]\r\n"
// %s 지울 대상 파일이 없습니다.
#define MSG_RM_NOFILE                                                          \
    "%s %s[%d] %s \xc1\xf6\xbf\xef \xb4\xeb\xbb\xf3 \xc6\xc4\xc0\xcf\xc0\xcc " \
    "\xbe\xf8\xbd\xc0\xb4\xcf\xb4\xd9.\r\n"
// 결과[%d] DELETE 파일이름[%s]
#define MSG_RM_DONE "%s %s[%d] \xb0\xe1\xb0\xfa[%d] DELETE \xc6\xc4\xc0\xcf\xc0\xcc\xb8\xa7[%s]\r\n"
// %s 생성할 폴더가 이미 있습니다.
#define MSG_MKDIR_EXISTS                                                               \
    "%s %s[%d] %s \xbb\xfd\xbc\xba\xc7\xd2 \xc6\xfa\xb4\xf5\xb0\xa1 \xc0\xcc\xb9\xcc " \
    "\xc0\xd6\xbd\xc0\xb4\xcf\xb4\xd9.\r\n"
// 결과[%d] 생성폴더이름[%s]
#define MSG_MKDIR_DONE \
    "%s %s[%d] \xb0\xe1\xb0\xfa[%d] \xbb\xfd\xbc\xba\xc6\xfa\xb4\xf5\xc0\xcc\xb8\xa7[%s]\r\n"
// %s 카피할 대상 파일이 없습니다.
#define MSG_CP_NOFILE                                                                  \
    "%s %s[%d] %s \xc4\xab\xc7\xc7\xc7\xd2 \xb4\xeb\xbb\xf3 \xc6\xc4\xc0\xcf\xc0\xcc " \
    "\xbe\xf8\xbd\xc0\xb4\xcf\xb4\xd9.\r\n"
// 결과[%d] Src파일[%s] Dst파일[%s] DELETE 실행여부[%d]
#define MSG_CP_DONE                                                                   \
    "%s %s[%d] \xb0\xe1\xb0\xfa[%d] Src\xc6\xc4\xc0\xcf[%s] Dst\xc6\xc4\xc0\xcf[%s] " \
    "DELETE \xbd\xc7\xc7\xe0\xbf\xa9\xba\xce[%d]\r\n"

// Folder operations.
// 경로[%s] 경로의 파일수[%d] RemoveDirectory 결과[%d]
#define MSG_DELETEFOLDER_DONE                                                               \
    "%s %s[%d] \xb0\xe6\xb7\xce[%s] \xb0\xe6\xb7\xce\xc0\xc7 \xc6\xc4\xc0\xcf\xbc\xf6[%d] " \
    "RemoveDirectory \xb0\xe1\xb0\xfa[%d]\r\n"
// Src경로[%s] Dst경로[%s] Src경로의 파일수[%d]
#define MSG_COPYFOLDER_DONE                                      \
    "%s %s[%d] Src\xb0\xe6\xb7\xce[%s] Dst\xb0\xe6\xb7\xce[%s] " \
    "Src\xb0\xe6\xb7\xce\xc0\xc7 \xc6\xc4\xc0\xcf\xbc\xf6[%d]\r\n"
#define MSG_RMDIR_DONE "%s[%d] Folder[%s]\r\n"

// Patch list.
// %s 패치파일이 없습니다.
#define MSG_PATCHLIST_MISSING \
    "%s %s[%d] %s \xc6\xd0\xc4\xa1\xc6\xc4\xc0\xcf\xc0\xcc \xbe\xf8\xbd\xc0\xb4\xcf\xb4\xd9.\r\n"

// A patch-list line whose argument would not fit its slot, by its line number: not run.
// %d번째 줄의 인수가 너무 길어 실행하지 않습니다.
#define MSG_ARGUMENT_TOO_LONG                                                                  \
    "%s %s[%d] %d\xb9\xf8\xc2\xb0 \xc1\xd9\xc0\xc7 \xc0\xce\xbc\xf6\xb0\xa1 \xb3\xca\xb9\xab " \
    "\xb1\xe6\xbe\xee \xbd\xc7\xc7\xe0\xc7\xcf\xc1\xf6 \xbe\xca\xbd\xc0\xb4\xcf\xb4\xd9.\r\n"

// A path that would not fit its buffer: the folder and the name it was to be joined with.
// 경로가 너무 깁니다[%s\%s]
#define MSG_PATH_TOO_LONG \
    "%s %s[%d] \xb0\xe6\xb7\xce\xb0\xa1 \xb3\xca\xb9\xab \xb1\xe9\xb4\xcf\xb4\xd9[%s\\%s]\r\n"

// The fixed number of each message, as the device prints it.
#define LINE_SLEEP_DONE 306
#define LINE_KILL_DONE 329
#define LINE_RUN_DONE 342
#define LINE_RM_NOFILE 357
#define LINE_RM_DONE 374
#define LINE_MKDIR_EXISTS 395
#define LINE_MKDIR_DONE 412
#define LINE_CP_NOFILE 432
#define LINE_CP_DONE 450
#define LINE_DELETEFOLDER_TOO_LONG 104
#define LINE_DELETEFOLDER_DONE 115
#define LINE_COPYFOLDER_TOO_LONG 167
#define LINE_COPYFOLDER_DONE 184
#define LINE_RMDIR_DONE 383
#define LINE_PATCHLIST_TOO_LONG 201
#define LINE_PATCHLIST_MISSING 206
#define LINE_PATCHLIST_ARGUMENT_TOO_LONG 229
#define LINE_PATCHLIST_CP_TOO_LONG 258
