#pragma once
// Microsoft's WebView2 SDK header, compiled with mingw-w64 (compat/ supplies
// what mingw-w64 lacks). Every WebView2 source includes it through here.
#include <windows.h>

#include <WebView2.h>
