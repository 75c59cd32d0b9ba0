// What the fuzz targets share: a property that does not hold ends the run
// with what failed (libFuzzer then keeps the input), and the scratch file
// that the fuzz build's updater log goes to, started afresh for each input.
#pragma once

#include "support/updater_log.h"

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <unistd.h>

namespace fuzz_support {

// Ends the run unless holds, naming the target and what failed.
inline void require(bool holds, std::string_view target, std::string_view what)
{
    if (!holds) {
        std::cerr << target << ": " << what << '\n';
        std::abort();
    }
}

// Removes the scratch log, so that the next input's entries stand alone.
inline void clear_log()
{
    if (unlink(updater_log_path) != 0 && errno != ENOENT)
        std::abort();
}

} // namespace fuzz_support
