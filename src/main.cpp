// check_new_firmware: tells the device's updater whether a newer firmware
// than the installed one is published for this model, and fetches it when
// asked.
//
// The updater reads standard output only: the usage line, the report of a
// newer firmware, the downloaded image's name, or nothing. Every step leaves
// an entry in the updater log.
#include "catalogue/reader.h"
#include "check_new_firmware.h"
#include "support/termination.h"
#include "support/updater_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// A closed standard descriptor would be taken by the next one the program
// opens (the folder's lock, say), and a child's set-up that puts its output
// there would close that one in the child. Each closed one is opened on
// /dev/null; false when that cannot be done.
bool standard_descriptors_open()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free descriptor: this one, as those below are open.
        int opened = open("/dev/null", O_RDWR);
        if (opened != fd) {
            if (opened >= 0)
                (void)close(opened);  // read and written never
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    if (!standard_descriptors_open()) {
        UPDATER_LOG("error: closed standard descriptors cannot be opened on /dev/null");
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::fputs("check_new_firmware " CNF_VERSION "\n", stdout);
        return 0;
    }
    end_cleanly_on_signals();
    end_cleanly_on_out_of_memory();
    silence_xml_messages();
    if (argc < 6) {
        std::fputs("model display_model url version build dest_folder\n", stdout);
        return 0;
    }
    const char *dest_folder = argc == 7 ? argv[6] : nullptr;
    fw_api(argv[1], argv[2], argv[3], argv[4], argv[5], dest_folder);
    return 0;
}
