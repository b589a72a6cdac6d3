#pragma once
// What GTK and the page engine are told through the environment before they start, to keep their
// memory small. The program's pages are small, local and drawn in software; left to themselves GTK
// and WebKit would still load a GL driver into this process (with Mesa: its compiler library, tens of
// MB) only to find out what the graphics hardware could do. The page engine's processes inherit them.

#include <string>
#include <vector>

namespace vx::desktop::gtk {

// Sets each engine variable the user has not set already. First thing in main, before GTK starts
// and before any thread is started (setenv is not thread-safe).
void prepare_engine_environment();

// The variables prepare_engine_environment set (not those the user had set): programs the user
// opens through the program must not inherit them.
std::vector<std::string> engine_variables_set();

}  // namespace vx::desktop::gtk
