#include "platform/MessageDialog.h"

#include <dlfcn.h>
#include <gtk/gtk.h>

#include <cstdio>

namespace platform {

namespace {

// GTK is loaded the first time a message must be shown, so a program that shows nothing
// does not even load its libraries. Only the functions used here are looked up; the cast
// macros of the GTK headers are not used, since they would call into GTK's type system.
struct GtkApi {
    decltype(&gtk_init_check) pInitCheck = nullptr;
    decltype(&gtk_message_dialog_new) pMessageDialogNew = nullptr;
    decltype(&gtk_window_set_title) pSetTitle = nullptr;
    decltype(&gtk_window_set_icon_name) pSetIconName = nullptr;
    decltype(&gtk_window_set_position) pSetPosition = nullptr;
    decltype(&gtk_window_set_keep_above) pSetKeepAbove = nullptr;
    decltype(&gtk_image_new_from_icon_name) pImageNewFromIconName = nullptr;
    // Deprecated in GTK 3.12 but still the way to give a message dialog its icon.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    decltype(&gtk_message_dialog_set_image) pSetImage = nullptr;
    G_GNUC_END_IGNORE_DEPRECATIONS
    decltype(&gtk_widget_show_all) pShowAll = nullptr;
    decltype(&gtk_dialog_run) pDialogRun = nullptr;
    decltype(&gtk_widget_destroy) pDestroy = nullptr;
    decltype(&gtk_events_pending) pEventsPending = nullptr;
    decltype(&gtk_main_iteration) pMainIteration = nullptr;
};

template <typename T>
bool Resolve(void* pLibrary, const char* pszName, T* pFunction) {
    *pFunction = reinterpret_cast<T>(::dlsym(pLibrary, pszName));
    return *pFunction != nullptr;
}

// 0: not tried yet, 1: GTK started, -1: no GTK or no display.
int s_nGtkState = 0;
GtkApi s_gtk;

bool LoadGtk() {
    void* pLibrary = ::dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_LOCAL);
    if (pLibrary == nullptr) {
        return false;
    }
    GtkApi& g = s_gtk;
    // The library stays loaded for the rest of the program.
    return Resolve(pLibrary, "gtk_init_check", &g.pInitCheck) &&
           Resolve(pLibrary, "gtk_message_dialog_new", &g.pMessageDialogNew) &&
           Resolve(pLibrary, "gtk_window_set_title", &g.pSetTitle) &&
           Resolve(pLibrary, "gtk_window_set_icon_name", &g.pSetIconName) &&
           Resolve(pLibrary, "gtk_window_set_position", &g.pSetPosition) &&
           Resolve(pLibrary, "gtk_window_set_keep_above", &g.pSetKeepAbove) &&
           Resolve(pLibrary, "gtk_image_new_from_icon_name", &g.pImageNewFromIconName) &&
           Resolve(pLibrary, "gtk_message_dialog_set_image", &g.pSetImage) &&
           Resolve(pLibrary, "gtk_widget_show_all", &g.pShowAll) &&
           Resolve(pLibrary, "gtk_dialog_run", &g.pDialogRun) &&
           Resolve(pLibrary, "gtk_widget_destroy", &g.pDestroy) &&
           Resolve(pLibrary, "gtk_events_pending", &g.pEventsPending) &&
           Resolve(pLibrary, "gtk_main_iteration", &g.pMainIteration);
}

}  // namespace

bool CMessageDialog::HaveDisplay() {
    if (s_nGtkState == 0) {
        s_nGtkState = LoadGtk() && s_gtk.pInitCheck(nullptr, nullptr) != FALSE ? 1 : -1;
    }
    return s_nGtkState > 0;
}

void CMessageDialog::Show(const std::string& strCaption, const std::string& strText) {
    if (!HaveDisplay()) {
        std::fprintf(stderr, "%s: %s\n", strCaption.c_str(), strText.c_str());
        std::fflush(stderr);
        return;
    }
    const GtkApi& g = s_gtk;
    GtkWidget* pDialog = g.pMessageDialogNew(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                             GTK_BUTTONS_OK, "%s", strText.c_str());
    auto* pWindow = reinterpret_cast<GtkWindow*>(pDialog);
    g.pSetTitle(pWindow, strCaption.c_str());
    g.pSetIconName(pWindow, "dialog-warning");
    g.pSetPosition(pWindow, GTK_WIN_POS_CENTER);
    g.pSetKeepAbove(pWindow, TRUE);
    // GTK 3 no longer draws a message dialog's icon by itself.
    GtkWidget* pImage = g.pImageNewFromIconName("dialog-warning", GTK_ICON_SIZE_DIALOG);
    g.pSetImage(reinterpret_cast<GtkMessageDialog*>(pDialog), pImage);
    g.pShowAll(pDialog);
    static_cast<void>(g.pDialogRun(reinterpret_cast<GtkDialog*>(pDialog)));
    g.pDestroy(pDialog);
    // Let the window system see the window go before the program moves on.
    while (g.pEventsPending() != FALSE) {
        g.pMainIteration();
    }
}

}  // namespace platform
