// The GTK 3 functions the message dialog looks up at run time, declared by hand in
// platform/GtkFunctions.h, against GTK's own headers: each declaration is GTK's prototype
// with its object pointers taken as GtkObject*, its gboolean and gint as int and its
// enumerations (int-sized) as int (checked while compiling), the values passed are GTK's, and the
// installed library has every name.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <type_traits>

#include "platform/GtkFunctions.h"

namespace {

namespace gtk = platform::gtk;

// A GTK type as the hand-made declarations pass it.
template <typename T>
struct Passed {
    using type = T;
};
template <>
struct Passed<GtkWidget*> {
    using type = gtk::GtkObject*;
};
template <>
struct Passed<GtkWindow*> {
    using type = gtk::GtkObject*;
};
template <>
struct Passed<GtkDialog*> {
    using type = gtk::GtkObject*;
};
template <>
struct Passed<GtkMessageDialog*> {
    using type = gtk::GtkObject*;
};
template <typename T>
requires std::is_enum_v<T>
struct Passed<T> {
    static_assert(sizeof(T) == sizeof(int), "an enumeration passed as int");
    using type = int;
};
template <typename R, typename... Args>
struct Passed<R (*)(Args...)> {
    using type = typename Passed<R>::type (*)(typename Passed<Args>::type...);
};
template <typename R, typename... Args>
struct Passed<R (*)(Args..., ...)> {
    using type = typename Passed<R>::type (*)(typename Passed<Args>::type..., ...);
};
template <typename Function>
using PassedAs = typename Passed<Function>::type;

static_assert(std::is_same_v<gboolean, int>);
static_assert(std::is_same_v<gint, int>);
static_assert(std::is_same_v<PassedAs<decltype(&gtk_init_check)>, gtk::InitCheck>);
// decltype keeps the printf-format attribute of gtk_message_dialog_new, which a template
// argument cannot carry.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
static_assert(std::is_same_v<PassedAs<decltype(&gtk_message_dialog_new)>, gtk::MessageDialogNew>);
#pragma GCC diagnostic pop
static_assert(std::is_same_v<PassedAs<decltype(&gtk_window_set_title)>, gtk::WindowSetText>);
static_assert(std::is_same_v<PassedAs<decltype(&gtk_window_set_icon_name)>, gtk::WindowSetText>);
static_assert(std::is_same_v<PassedAs<decltype(&gtk_window_set_position)>, gtk::WindowSetPosition>);
static_assert(
    std::is_same_v<PassedAs<decltype(&gtk_window_set_keep_above)>, gtk::WindowSetKeepAbove>);
static_assert(
    std::is_same_v<PassedAs<decltype(&gtk_image_new_from_icon_name)>, gtk::ImageNewFromIconName>);
G_GNUC_BEGIN_IGNORE_DEPRECATIONS
static_assert(
    std::is_same_v<PassedAs<decltype(&gtk_message_dialog_set_image)>, gtk::MessageDialogSetImage>);
G_GNUC_END_IGNORE_DEPRECATIONS
static_assert(std::is_same_v<PassedAs<decltype(&gtk_widget_show_all)>, gtk::WidgetCall>);
static_assert(std::is_same_v<PassedAs<decltype(&gtk_widget_destroy)>, gtk::WidgetCall>);
static_assert(std::is_same_v<PassedAs<decltype(&gtk_dialog_run)>, gtk::DialogRun>);
static_assert(std::is_same_v<PassedAs<decltype(&gtk_events_pending)>, gtk::MainLoopCall>);
static_assert(std::is_same_v<PassedAs<decltype(&gtk_main_iteration)>, gtk::MainLoopCall>);

TEST(GtkFunctionsTest, ValuesAreGtksAndTheLibraryHasEveryName) {
    EXPECT_EQ(gtk::kDialogModal, GTK_DIALOG_MODAL);
    EXPECT_EQ(gtk::kMessageWarning, GTK_MESSAGE_WARNING);
    EXPECT_EQ(gtk::kButtonsOk, GTK_BUTTONS_OK);
    EXPECT_EQ(gtk::kWinPosCenter, GTK_WIN_POS_CENTER);
    EXPECT_EQ(gtk::kIconSizeDialog, GTK_ICON_SIZE_DIALOG);

    void* pLibrary = ::dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(pLibrary, nullptr) << ::dlerror();
    for (const char* pszName :
         {"gtk_init_check", "gtk_message_dialog_new", "gtk_window_set_title",
          "gtk_window_set_icon_name", "gtk_window_set_position", "gtk_window_set_keep_above",
          "gtk_image_new_from_icon_name", "gtk_message_dialog_set_image", "gtk_widget_show_all",
          "gtk_dialog_run", "gtk_widget_destroy", "gtk_events_pending", "gtk_main_iteration"}) {
        EXPECT_NE(::dlsym(pLibrary, pszName), nullptr) << pszName;
    }
}

}  // namespace
