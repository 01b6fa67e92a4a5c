// The few GTK 3 functions a message dialog needs, as the launcher looks them up in
// libgtk-3.so.0 at run time (see MessageDialog.cpp). They are declared here, not taken from
// GTK's headers, so that building the programs needs no GTK development files: only pointers
// to GTK's objects pass through (an opaque GtkObject), its gboolean and gint are int, and its
// enumerations are passed as the int values below. tests/platform/test_gtk_functions.cpp
// compares every declaration and value with GTK's own headers wherever those are installed.
#pragma once

namespace platform::gtk {

struct GtkObject;  // a GtkWidget, GtkWindow, GtkDialog or GtkMessageDialog

// GtkDialogFlags, GtkMessageType, GtkButtonsType, GtkWindowPosition, GtkIconSize.
constexpr int kDialogModal = 1;
constexpr int kMessageWarning = 1;
constexpr int kButtonsOk = 1;
constexpr int kWinPosCenter = 1;
constexpr int kIconSizeDialog = 6;

using InitCheck = int (*)(int* pArgc, char*** pArgv);
using MessageDialogNew = GtkObject* (*)(GtkObject* pParent, int nFlags, int nType, int nButtons,
                                        const char* pszFormat, ...);
using WindowSetText = void (*)(GtkObject* pWindow, const char* pszText);  // title, icon name
using WindowSetPosition = void (*)(GtkObject* pWindow, int nPosition);
using WindowSetKeepAbove = void (*)(GtkObject* pWindow, int bSetting);
using ImageNewFromIconName = GtkObject* (*)(const char* pszIconName, int nSize);
using MessageDialogSetImage = void (*)(GtkObject* pDialog, GtkObject* pImage);
using WidgetCall = void (*)(GtkObject* pWidget);  // gtk_widget_show_all, gtk_widget_destroy
using DialogRun = int (*)(GtkObject* pDialog);
using MainLoopCall = int (*)();  // gtk_events_pending, gtk_main_iteration

}  // namespace platform::gtk
