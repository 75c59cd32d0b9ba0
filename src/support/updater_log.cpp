// The updater log: one entry per open, so that no handle stays open and an
// entry that cannot be written is simply dropped.
#include "support/updater_log.h"

#include "support/c_owners.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

thread_local updater_log_hold *active_hold = nullptr;

// The message of the last entry written that tells of a failure. Only the
// main thread logs (the probe's lookup threads never do).
std::string &last_failure()
{
    static std::string text;
    return text;
}

// The messages that tell why a run failed begin so.
bool tells_failure(const std::string &message)
{
    static constexpr const char *openings[] = {
        "error:",          "download failed:", "download stalled:", "download too slow:",
        "dest folder ",    "no space left:",   "sha256 mismatch:",
    };
    for (const char *opening : openings) {
        if (std::strncmp(message.c_str(), opening, std::strlen(opening)) == 0)
            return true;
    }
    return false;
}

void write_entry(const char *function, int line, const char *format, va_list args)
{
    std::string message;
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0)
        return;
    message.resize(static_cast<std::size_t>(length));
    std::vsnprintf(message.data(), message.size() + 1, format, args);
    if (tells_failure(message))
        last_failure() = message;

    file_owner log{std::fopen(updater_log_path, "a+")};
    if (!log)
        return;

    char stamp[32] = "";
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local))
        std::strftime(stamp, sizeof stamp, "%m/%d %T", &local);

    std::fprintf(log.get(), "%s(%5d) %s %d: ", stamp, static_cast<int>(getpid()), function, line);
    std::fputs(message.c_str(), log.get());
    std::fputc('\n', log.get());
}

void write_entry(const char *function, int line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void write_entry(const char *function, int line, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    write_entry(function, line, format, args);
    va_end(args);
}

} // namespace

std::string log_escaped(const char *text)
{
    if (!text)
        return "(null)";
    const std::size_t length = std::strlen(text);
    std::size_t kept = length;
    if (length > log_value_limit) {
        kept = log_value_limit;
        // A cut inside a character would leave the entry with a broken one.
        for (int back = 0; back < 3 && (static_cast<unsigned char>(text[kept]) & 0xC0) == 0x80;
             ++back)
            --kept;
    }
    std::string escaped;
    escaped.reserve(kept + 32);
    for (std::size_t i = 0; i < kept; ++i) {
        if (text[i] == '\n')
            escaped += "\\n";
        else if (text[i] == '\r')
            escaped += "\\r";
        else
            escaped += text[i];
    }
    if (kept < length)
        escaped += " ... (" + std::to_string(length) + " bytes)";
    return escaped;
}

void updater_log_entry(const char *function, int line, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    if (active_hold)
        active_hold->hold(function, line, format, args);
    else
        write_entry(function, line, format, args);
    va_end(args);
}

std::string last_failure_entry()
{
    return last_failure();
}

void forget_last_failure_entry()
{
    last_failure().clear();
}

updater_log_hold::updater_log_hold(std::size_t limit) : limit_(limit), outer_(active_hold)
{
    active_hold = this;
}

updater_log_hold::~updater_log_hold()
{
    active_hold = outer_;
}

// The arguments came escaped: the held message is the entry as it would
// have been written.
void updater_log_hold::hold(const char *function, int line, const char *format, va_list args)
{
    if (overflowed_)
        return;
    va_list measure;
    va_copy(measure, args);
    int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0)
        return;
    std::size_t size = sizeof(entry) + static_cast<std::size_t>(length);
    if (size <= limit_ - size_) {
        std::string message(static_cast<std::size_t>(length), '\0');
        std::vsnprintf(message.data(), message.size() + 1, format, args);
        entries_.push_back({function, line, std::move(message)});
        size_ += size;
        return;
    }
    overflowed_ = true;
    std::vector<entry>{}.swap(entries_);
}

void updater_log_hold::release()
{
    active_hold = outer_;
    for (const entry &held : entries_)
        write_entry(held.function, held.line, "%s", held.message.c_str());
    std::vector<entry>{}.swap(entries_);
}
