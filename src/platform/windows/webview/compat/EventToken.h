#pragma once
// WebView2.h includes <EventToken.h>, a Windows SDK header that mingw-w64
// ships only in lower case (eventtoken.h) or not at all; this stands in for
// it on case-sensitive build machines.
#if __has_include(<eventtoken.h>)
#include <eventtoken.h>
#else
#include <windows.h>
typedef struct EventRegistrationToken {
  INT64 value;
} EventRegistrationToken;
#endif
