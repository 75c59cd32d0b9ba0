// check_new_firmware: tells the device's updater whether a newer firmware
// than the installed one is published for this model, and fetches it when
// asked.
//
// The updater reads standard output only: the usage line, the report of a
// newer firmware, the downloaded image's name, or nothing. Every step leaves
// an entry in the updater log.
#include "catalogue_reader.h"
#include "check_new_firmware.h"
#include "termination.h"

#include <cstdio>
#include <cstring>
#include <new>

int main(int argc, char *argv[])
{
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::fputs("check_new_firmware " CNF_VERSION "\n", stdout);
        return 0;
    }
    end_cleanly_on_signals();
    silence_xml_messages();
    if (argc < 6) {
        std::fputs("model display_model url version build dest_folder\n", stdout);
        return 0;
    }
    const char *dest_folder = argc == 7 ? argv[6] : nullptr;
    try {
        fw_api(argv[1], argv[2], argv[3], argv[4], argv[5], dest_folder);
    } catch (const std::bad_alloc &) {
        // Out of memory mid-run: the updater sees no report, as for any
        // failed check.
    }
    return 0;
}
