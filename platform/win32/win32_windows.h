// <windows.h> for the backend. The portable dialog interface has members
// named MessageBox and GetOpenFileName, which <windows.h> turns into
// MessageBoxW and GetOpenFileNameW by macro; the backend calls the W
// functions by their full names, so the macros are dropped here and the
// members keep one name in every file.
#pragma once

#include <windows.h>

#include <commdlg.h>

#undef MessageBox
#undef GetOpenFileName
