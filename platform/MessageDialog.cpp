#include "platform/MessageDialog.h"

#include <gtk/gtk.h>

#include <cstdio>

namespace platform {

namespace {
// 0: GTK not tried yet, 1: started, -1: no display.
int s_nGtkState = 0;
}  // namespace

bool CMessageDialog::HaveDisplay() {
    if (s_nGtkState == 0) {
        s_nGtkState = gtk_init_check(nullptr, nullptr) != FALSE ? 1 : -1;
    }
    return s_nGtkState > 0;
}

void CMessageDialog::Show(const std::string& strCaption, const std::string& strText) {
    if (!HaveDisplay()) {
        std::fprintf(stderr, "%s: %s\n", strCaption.c_str(), strText.c_str());
        std::fflush(stderr);
        return;
    }
    GtkWidget* pDialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                                GTK_BUTTONS_OK, "%s", strText.c_str());
    gtk_window_set_title(GTK_WINDOW(pDialog), strCaption.c_str());
    gtk_window_set_icon_name(GTK_WINDOW(pDialog), "dialog-warning");
    gtk_window_set_position(GTK_WINDOW(pDialog), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(pDialog), TRUE);
    // GTK 3 no longer draws a message dialog's icon by itself.
    GtkWidget* pImage = gtk_image_new_from_icon_name("dialog-warning", GTK_ICON_SIZE_DIALOG);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(pDialog), pImage);
    G_GNUC_END_IGNORE_DEPRECATIONS
    gtk_widget_show_all(pDialog);
    static_cast<void>(gtk_dialog_run(GTK_DIALOG(pDialog)));
    gtk_widget_destroy(pDialog);
    // Let the window system see the window go before the program moves on.
    while (gtk_events_pending() != FALSE) {
        gtk_main_iteration();
    }
}

}  // namespace platform
