#include "catalogue_input.h"

#include "file_read.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <strings.h>
#include <sys/types.h>

namespace {

bool starts_with(const unsigned char *start, std::size_t size, const char *signature,
                 std::size_t length)
{
    return size >= length && std::memcmp(start, signature, length) == 0;
}

// Eight bytes at a time: none is NUL or CR, and none is past ASCII where
// that counts.
bool plain_word(const unsigned char *bytes, bool ascii_only)
{
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t highs = 0x8080808080808080;
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    auto has_zero = [](std::uint64_t w) { return ((w - ones) & ~w & highs) != 0; };
    return !has_zero(word) && !has_zero(word ^ (ones * '\r')) && !(ascii_only && (word & highs));
}

} // namespace

catalogue_input::catalogue_input(int fd) : fd_{fd} {}

catalogue_input::catalogue_input(const char *buffer, std::size_t size)
    : source_{buffer}, source_size_{size}
{
}

// The forms libxml2 tells from the first bytes, in the order it tries them.
// Any other start reads as UTF-8 until a declaration names another
// encoding; in all of those CR and LF are the bytes 0x0D and 0x0A and a NUL
// byte is the NUL character. EBCDIC documents have LF at 0x25.
catalogue_input::unit_form catalogue_input::form_of(const unsigned char *start, std::size_t size)
{
    if (starts_with(start, size, "\0\0\0<", 4))
        return {4, 3, '\n', false};
    if (starts_with(start, size, "<\0\0\0", 4))
        return {4, 0, '\n', false};
    if (starts_with(start, size, "\0\0<\0", 4))
        return {4, 2, '\n', false};
    if (starts_with(start, size, "\0<\0\0", 4))
        return {4, 1, '\n', false};
    if (starts_with(start, size, "\x4C\x6F\xA7\x94", 4))
        return {1, 0, 0x25, false};
    if (starts_with(start, size, "<\0?\0", 4) || starts_with(start, size, "\xFF\xFE", 2))
        return {2, 0, '\n', false};
    if (starts_with(start, size, "\0<\0?", 4) || starts_with(start, size, "\xFE\xFF", 2))
        return {2, 1, '\n', false};
    return {};
}

long catalogue_input::fill(char *buffer, std::size_t length)
{
    if (source_) {
        std::size_t got = std::min(source_size_ - source_offset_, length);
        std::memcpy(buffer, source_ + source_offset_, got);
        source_offset_ += got;
        return static_cast<long>(got);
    }
    return read_some(fd_, buffer, length);
}

int catalogue_input::read(char *buffer, int length)
{
    // libxml2 asks for four bytes first, then for thousands; a code unit
    // cut in two must fit in front of what is read next.
    if (length < static_cast<int>(sizeof carry_))
        return -1;
    auto *bytes = reinterpret_cast<unsigned char *>(buffer);
    while (!ended_) {
        std::memcpy(bytes, carry_, carried_);
        std::size_t size = carried_;
        carried_ = 0;
        long got = fill(buffer + size, static_cast<std::size_t>(length) - size);
        if (got < 0)
            return -1;
        size += static_cast<std::size_t>(got);
        const bool at_end = got == 0;
        if (!started_) {
            if (size < sizeof carry_ && !at_end) {
                std::memcpy(carry_, bytes, size);
                carried_ = size;
                continue;
            }
            form_ = form_of(bytes, size);
            // EBCDIC's code page, which says where '<' and ']' are, is only
            // known from the declaration: those documents go unscanned.
            scanned_ = form_.line_feed == '\n';
            started_ = true;
        }
        std::size_t whole = size - size % form_.width;
        if (!at_end) {
            carried_ = size - whole;
            std::memcpy(carry_, bytes + whole, carried_);
            size = whole;
        }
        std::size_t kept = take_units(bytes, size);
        scan(bytes, kept);
        if (at_end) {
            ended_ = true;
            malformed_utf8_ = malformed_utf8_ || utf8_due_ > 0;
        }
        if (kept > 0)
            return static_cast<int>(kept);
    }
    return 0;
}

// Works in place: what is kept is never longer than what was read. A piece
// of a code unit is only left at the very end, and is passed on as it is.
std::size_t catalogue_input::take_units(unsigned char *bytes, std::size_t size)
{
    const std::size_t width = form_.width;
    if (width == 1)
        return take_bytes(bytes, size);
    auto holds = [&](const unsigned char *unit, unsigned char code) {
        for (std::size_t i = 0; i < width; ++i)
            if (unit[i] != (i == form_.low_byte ? code : 0))
                return false;
        return true;
    };
    std::size_t kept = 0;
    std::size_t at = 0;
    for (; at + width <= size; at += width) {
        const unsigned char *unit = bytes + at;
        if (holds(unit, 0)) {
            ended_ = true;
            malformed_utf8_ = malformed_utf8_ || utf8_due_ > 0;
            return kept;
        }
        // CR LF and a CR alone both become one LF.
        const bool carriage_return = holds(unit, '\r');
        if (after_cr_ && holds(unit, form_.line_feed)) {
            after_cr_ = false;
            continue;
        }
        after_cr_ = carriage_return;
        std::memmove(bytes + kept, unit, width);
        if (carriage_return)
            bytes[kept + form_.low_byte] = form_.line_feed;
        if (form_.unconverted)
            check_utf8(bytes[kept]);
        kept += width;
    }
    std::memmove(bytes + kept, bytes + at, size - at);
    return kept + (size - at);
}

// The same for code units of one byte, which nearly every catalogue has,
// at a pace that keeps up with the parser.
std::size_t catalogue_input::take_bytes(unsigned char *bytes, std::size_t size)
{
    // Locals, not members, in the loop: the stores through bytes could
    // change any member as far as the compiler knows.
    const unsigned char line_feed = form_.line_feed;
    const bool unconverted = form_.unconverted;
    bool after_cr = after_cr_;
    // What needs no more than to be kept: most of a catalogue.
    auto plain = [unconverted](unsigned char byte) {
        return byte != 0 && byte != '\r' && (byte < 0x80 || !unconverted);
    };
    std::size_t kept = 0;
    std::size_t at = 0;
    while (at < size) {
        if (after_cr) {
            after_cr = false;
            if (bytes[at] == line_feed) {
                ++at;
                continue;
            }
        }
        const std::size_t run = at;
        if (utf8_due_ == 0) {
            while (at + sizeof(std::uint64_t) <= size && plain_word(bytes + at, unconverted))
                at += sizeof(std::uint64_t);
            while (at < size && plain(bytes[at]))
                ++at;
        }
        if (kept != run)
            std::memmove(bytes + kept, bytes + run, at - run);
        kept += at - run;
        if (at == size)
            break;
        unsigned char byte = bytes[at++];
        if (byte == 0) {
            ended_ = true;
            malformed_utf8_ = malformed_utf8_ || utf8_due_ > 0;
            break;
        }
        if (byte == '\r') {
            after_cr = true;
            byte = line_feed;
        }
        bytes[kept++] = byte;
        if (unconverted)
            check_utf8(byte);
    }
    after_cr_ = after_cr;
    return kept;
}

// Well-formed UTF-8 as RFC 3629 has it: no overlong form, no surrogate,
// nothing past U+10FFFF. The whole-document parse refuses each of those
// wherever it stands in the document.
void catalogue_input::check_utf8(unsigned char byte)
{
    if (malformed_utf8_)
        return;
    if (utf8_due_ > 0) {
        if (byte < utf8_low_ || byte > utf8_high_) {
            malformed_utf8_ = true;
            return;
        }
        --utf8_due_;
        utf8_low_ = 0x80;
        utf8_high_ = 0xBF;
        return;
    }
    if (byte < 0x80)
        return;
    if (byte >= 0xC2 && byte <= 0xDF) {
        utf8_due_ = 1;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
        utf8_due_ = 2;
        if (byte == 0xE0)
            utf8_low_ = 0xA0;
        else if (byte == 0xED)
            utf8_high_ = 0x9F;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
        utf8_due_ = 3;
        if (byte == 0xF0)
            utf8_low_ = 0x90;
        else if (byte == 0xF4)
            utf8_high_ = 0x8F;
    } else {
        malformed_utf8_ = true;
    }
}

void catalogue_input::scan(const unsigned char *bytes, std::size_t size)
{
    if (!scanned_ || markup_.stray_cdata_end)
        return;
    const std::size_t width = form_.width;
    if (width == 1) {
        scan_bytes(bytes, size);
        return;
    }
    for (std::size_t at = 0; at + width <= size; at += width) {
        unsigned code = bytes[at + form_.low_byte];
        for (std::size_t i = 0; i < width; ++i)
            if (i != form_.low_byte && bytes[at + i] != 0)
                code = 0x100;
        // Past ASCII nothing counts but that it is some other character.
        markup_.take(code < 0x80 ? code : 0x100);
    }
}

// Bytes that cannot change where a tag or character data stands are passed
// over in runs: nearly every byte of a catalogue.
void catalogue_input::scan_bytes(const unsigned char *bytes, std::size_t size)
{
    using place = markup_scan::place;
    const unsigned char *at = bytes;
    const unsigned char *end = bytes + size;
    while (at < end) {
        if (markup_.at == place::content && markup_.run == 0) {
            while (at < end && *at != '<' && *at != ']')
                ++at;
        } else if (markup_.at == place::tag && markup_.quote == 0) {
            while (at < end && *at != '>' && *at != '"' && *at != '\'')
                ++at;
        } else if (markup_.at == place::tag) {
            const void *quote = std::memchr(at, markup_.quote, static_cast<std::size_t>(end - at));
            at = quote ? static_cast<const unsigned char *>(quote) : end;
        }
        if (at == end)
            break;
        markup_.take(*at < 0x80 ? *at : 0x100);
        ++at;
    }
}

void catalogue_input::markup_scan::take(unsigned code)
{
    switch (at) {
    case place::content:
        if (code == '<') {
            at = place::markup_open;
        } else if (code == '>' && run >= 2) {
            stray_cdata_end = true;
        }
        run = code == ']' ? run + 1 : 0;
        return;
    case place::markup_open:
        run = 0;
        if (code == '!') {
            at = place::declaration_open;
            opened_length = 0;
        } else if (code == '?') {
            at = place::instruction;
        } else {
            at = place::tag;
            quote = 0;
            take(code);
        }
        return;
    case place::tag:
        if (quote != 0) {
            if (code == static_cast<unsigned char>(quote))
                quote = 0;
        } else if (code == '"' || code == '\'') {
            quote = static_cast<char>(code);
        } else if (code == '>') {
            at = place::content;
        }
        return;
    case place::declaration_open: {
        opened[opened_length++] = static_cast<char>(code < 0x80 ? code : 0);
        const std::string_view so_far{opened, opened_length};
        const auto opens = [&](std::string_view what) {
            return what.substr(0, so_far.size()) == so_far;
        };
        if (so_far == "--") {
            at = place::comment;
        } else if (so_far == "[CDATA[") {
            at = place::cdata;
        } else if (!opens("--") && !opens("[CDATA[") && !opens("DOCTYPE")) {
            // A document type declaration, or something that is not
            // well-formed either way, up to its end.
            at = place::declaration;
            depth = 0;
            quote = 0;
            in_comment = false;
            run = 0;
            take(code);
        }
        return;
    }
    case place::comment:
        if (code == '>' && run >= 2)
            at = place::content;
        run = code == '-' ? run + 1 : 0;
        return;
    case place::instruction:
        if (code == '>' && run == 1)
            at = place::content;
        run = code == '?' ? 1 : 0;
        return;
    case place::cdata:
        if (code == '>' && run >= 2)
            at = place::content;
        run = code == ']' ? run + 1 : 0;
        return;
    case place::declaration:
        // Its internal subset: quoted values, comments and brackets.
        if (in_comment) {
            if (code == '>' && run >= 2)
                in_comment = false;
            run = code == '-' ? run + 1 : 0;
        } else if (quote != 0) {
            if (code == static_cast<unsigned char>(quote))
                quote = 0;
        } else if (code == '"' || code == '\'') {
            quote = static_cast<char>(code);
        } else if (code == '[') {
            ++depth;
        } else if (code == ']') {
            --depth;
        } else if (code == '>' && depth <= 0) {
            at = place::content;
            run = 0;
        } else if (code == '-' && opened_length >= 3 &&
                   std::string_view{opened + opened_length - 3, 3} == "<!-") {
            in_comment = true;
            run = 0;
        }
        // The last characters seen, to tell a comment's start.
        if (opened_length == sizeof opened) {
            std::memmove(opened, opened + 1, sizeof opened - 1);
            --opened_length;
        }
        opened[opened_length++] = static_cast<char>(code < 0x80 ? code : 0);
        return;
    }
}

bool catalogue_input::refused_as_utf8(const char *declared_encoding) const
{
    if (!form_.unconverted || !malformed_utf8_)
        return false;
    return !declared_encoding || strcasecmp(declared_encoding, "UTF-8") == 0 ||
           strcasecmp(declared_encoding, "UTF8") == 0;
}
