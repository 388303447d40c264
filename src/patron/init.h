#pragma once
#include "patron/patron_conf.h"

namespace procurat::patron {

// Start-up: prints the settings (without the key), connects the process-wide instance and
// ends the process with exit status 2 when the user service cannot be reached.
void InitPatronClient(const PatronConf& conf);

}  // namespace procurat::patron
