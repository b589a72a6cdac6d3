#pragma once
// The program's windows as the core sees them: found by label ("main", "floating", "settings").
// Every call may come from any thread; the GTK host carries it to the main thread. A missing
// window makes a call do nothing; window errors are the host's to drop.
// No call waits for the main thread (exists() answers from the host's own record): a session start
// shows the floating bar while a stop on the main thread may be waiting for that start.

#include <string_view>

namespace vx::desktop {

inline constexpr std::string_view main_window = "main";
inline constexpr std::string_view floating_window = "floating";
inline constexpr std::string_view settings_window = "settings";

class WindowHost {
public:
    virtual ~WindowHost() = default;

    virtual bool exists(std::string_view label) = 0;
    virtual void show(std::string_view label) = 0;
    virtual void hide(std::string_view label) = 0;
    virtual void unminimize(std::string_view label) = 0;
    virtual void focus(std::string_view label) = 0;
    // Logical pixels of the page area.
    virtual void set_inner_size(std::string_view label, int width, int height) = 0;
    // Builds "settings" (860 x 640, minimum 760 x 560, "index.html#/settings") on the main thread.
    virtual void open_settings_window() = 0;
    // A page's own close button: the same as the window manager's close request.
    virtual void request_close(std::string_view label) = 0;
    // Starts a window-manager move of the window under the pointer's pressed button.
    virtual void start_dragging(std::string_view label) = 0;
    // Ends the main loop; the process then exits with `code`.
    virtual void request_exit(int code) = 0;
};

}  // namespace vx::desktop
