// Placeholder: the launcher is being written.
#pragma once

#include "platform/AppShell.h"

class CVardex_LoaderApp : public platform::CAppShell {
public:
    bool InitInstance() override { return false; }
};
