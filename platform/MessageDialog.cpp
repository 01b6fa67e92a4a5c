#include "platform/MessageDialog.h"

#include <dlfcn.h>

#include <cstdio>

#include "platform/GtkFunctions.h"

namespace platform {

namespace {

// GTK is loaded the first time a message must be shown, so a program that shows nothing
// does not even load its libraries. Only the functions used here are looked up
// (GtkFunctions.h declares them).
struct GtkApi {
    gtk::InitCheck pInitCheck = nullptr;
    gtk::MessageDialogNew pMessageDialogNew = nullptr;
    gtk::WindowSetText pSetTitle = nullptr;
    gtk::WindowSetText pSetIconName = nullptr;
    gtk::WindowSetPosition pSetPosition = nullptr;
    gtk::WindowSetKeepAbove pSetKeepAbove = nullptr;
    gtk::ImageNewFromIconName pImageNewFromIconName = nullptr;
    // Deprecated in GTK 3.12 but still the way to give a message dialog its icon.
    gtk::MessageDialogSetImage pSetImage = nullptr;
    gtk::WidgetCall pShowAll = nullptr;
    gtk::DialogRun pDialogRun = nullptr;
    gtk::WidgetCall pDestroy = nullptr;
    gtk::MainLoopCall pEventsPending = nullptr;
    gtk::MainLoopCall pMainIteration = nullptr;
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
        s_nGtkState = LoadGtk() && s_gtk.pInitCheck(nullptr, nullptr) != 0 ? 1 : -1;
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
    gtk::GtkObject* pDialog = g.pMessageDialogNew(nullptr, gtk::kDialogModal, gtk::kMessageWarning,
                                                  gtk::kButtonsOk, "%s", strText.c_str());
    g.pSetTitle(pDialog, strCaption.c_str());
    g.pSetIconName(pDialog, "dialog-warning");
    g.pSetPosition(pDialog, gtk::kWinPosCenter);
    g.pSetKeepAbove(pDialog, 1);
    // GTK 3 no longer draws a message dialog's icon by itself.
    gtk::GtkObject* pImage = g.pImageNewFromIconName("dialog-warning", gtk::kIconSizeDialog);
    g.pSetImage(pDialog, pImage);
    g.pShowAll(pDialog);
    static_cast<void>(g.pDialogRun(pDialog));
    g.pDestroy(pDialog);
    // Let the window system see the window go before the program moves on.
    while (g.pEventsPending() != 0) {
        g.pMainIteration();
    }
}

}  // namespace platform
