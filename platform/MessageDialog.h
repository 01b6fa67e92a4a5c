// A modal warning message with one OK button.
//
// Show() puts up a GTK 3 message dialog (warning type, the theme's "dialog-warning" icon set
// explicitly, the caption as window title) and returns when the user has closed it. GTK is
// loaded (dlopen of libgtk-3.so.0) and started on the first Show() only, so a program that
// shows nothing never pays for it. When GTK or a display is missing, the text goes to
// standard error as "<caption>: <text>" instead, and Show() returns at once. Nothing is thrown; the
// dialog leaves no window behind.
#pragma once

#include <string>

namespace platform {

class CMessageDialog {
public:
    // Shows strText under strCaption and waits until it is closed.
    static void Show(const std::string& strCaption, const std::string& strText);

    // Whether a display could be opened (starts GTK on the first call).
    static bool HaveDisplay();
};

}  // namespace platform
