// Placeholder: the launcher is being written.
#include "launcher/Vardex_Loader.h"
