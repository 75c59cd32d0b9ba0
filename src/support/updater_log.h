// The updater log: every step of a run appends an entry to it.
#pragma once

#include "build_settings.h"

#include <cstdarg>
#include <cstddef>
#include <string>
#include <type_traits>
#include <vector>

// Appends one entry to the updater log, prefixed with the time, the process
// id, the function and the source line. Use it through UPDATER_LOG, or
// UPDATER_LOG_AS where a helper logs on behalf of the function it serves.
//
// Text arguments come from outside (the catalogue, the command line) and
// go in with CR and LF written as \r and \n, so that no value can forge an
// entry, and cut after log_value_limit bytes, so that one value cannot fill
// the log; the format's own text is written as it stands.
#define UPDATER_LOG(...) UPDATER_LOG_AS(__func__, __VA_ARGS__)
#define UPDATER_LOG_AS(function, ...)                                                      \
    ((void)sizeof(updater_log_format_check(__VA_ARGS__)),                                  \
     updater_log(function, __LINE__, __VA_ARGS__))

// Writes one entry whose arguments are ready to go in. Its format was
// checked where the entry is logged, by updater_log_format_check, which is
// never defined or called.
void updater_log_entry(const char *function, int line, const char *format, ...);
int updater_log_format_check(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The message of the last entry written (not held, or held and released)
// that tells why a step failed: one beginning "error:", "download failed:",
// "download stalled:", "download too slow:", "dest folder ", "no space
// left:" or "sha256 mismatch:". Empty when there was none; forgotten on
// request (a test's next run).
std::string last_failure_entry();
void forget_last_failure_entry();

// The bytes of one value that go into an entry, counted before escaping.
inline constexpr std::size_t log_value_limit = 4096;

// text with CR and LF written as \r and \n; null as glibc prints it. A
// text longer than log_value_limit bytes keeps its first bytes, up to that
// limit and never part of a UTF-8 character, followed by " ... (N bytes)"
// with its whole length.
std::string log_escaped(const char *text);

namespace updater_log_detail {
template <typename T>
auto prepared(const T &value)
{
    if constexpr (std::is_convertible_v<const T &, const char *>)
        return log_escaped(value);
    else
        return value;
}
inline const char *passed(const std::string &text) { return text.c_str(); }
template <typename T>
T passed(T value)
{
    return value;
}
} // namespace updater_log_detail

template <typename... Args>
void updater_log(const char *function, int line, const char *format, const Args &...args)
{
    using namespace updater_log_detail;
    // The escaped copies live until the entry is written.
    updater_log_entry(function, line, format, passed(prepared(args))...);
}

// The fuzz build sends the log to a scratch file of its own.
inline constexpr const char *updater_log_path = CNF_UPDATER_LOG_PATH;

// While a hold lives, the entries its thread logs are kept back instead of
// written: release() writes them in order, each with its own function and
// line, and whatever is still held when the hold goes is dropped. At most
// limit bytes are held; past that everything held is dropped and further
// entries too, and overflowed() says so, so that the caller can produce them
// again.
class updater_log_hold {
public:
    explicit updater_log_hold(std::size_t limit);
    updater_log_hold(const updater_log_hold &) = delete;
    updater_log_hold &operator=(const updater_log_hold &) = delete;
    ~updater_log_hold();

    bool overflowed() const { return overflowed_; }
    void release();

private:
    friend void updater_log_entry(const char *function, int line, const char *format, ...);
    void hold(const char *function, int line, const char *format, va_list args);

    struct entry {
        const char *function;
        int line;
        std::string message;
    };
    std::vector<entry> entries_;
    std::size_t limit_;
    std::size_t size_ = 0;
    bool overflowed_ = false;
    updater_log_hold *outer_;
};
