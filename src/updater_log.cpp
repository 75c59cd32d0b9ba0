// The updater log: one entry per open, so that no handle stays open and an
// entry that cannot be written is simply dropped.
#include "check_new_firmware.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <unistd.h>

namespace {
struct file_closer {
    void operator()(std::FILE *file) const { std::fclose(file); }
};
} // namespace

std::string log_escaped(const char *text)
{
    if (!text)
        return "(null)";
    std::string escaped;
    for (; *text; ++text) {
        if (*text == '\n')
            escaped += "\\n";
        else if (*text == '\r')
            escaped += "\\r";
        else
            escaped += *text;
    }
    return escaped;
}

void updater_log_entry(const char *function, int line, const char *format, ...)
{
    std::unique_ptr<std::FILE, file_closer> log{std::fopen(updater_log_path, "a+")};
    if (!log)
        return;

    char stamp[32] = "";
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local))
        std::strftime(stamp, sizeof stamp, "%m/%d %T", &local);

    std::fprintf(log.get(), "%s(%5d) %s %d: ", stamp, static_cast<int>(getpid()), function, line);
    va_list args;
    va_start(args, format);
    std::vfprintf(log.get(), format, args);
    va_end(args);
    std::fputc('\n', log.get());
}
