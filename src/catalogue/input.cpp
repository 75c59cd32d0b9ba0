#include "catalogue/input.h"

#include "support/file_read.h"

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

// Where the ASCII bytes from at on end, before stop: eight at a time.
std::size_t ascii_end(const unsigned char *bytes, std::size_t at, std::size_t stop)
{
    constexpr std::uint64_t highs = 0x8080808080808080;
    for (std::uint64_t word; at + sizeof word <= stop; at += sizeof word) {
        std::memcpy(&word, bytes + at, sizeof word);
        if (word & highs)
            break;
    }
    while (at < stop && bytes[at] < 0x80)
        ++at;
    return at;
}

} // namespace

// The reader hands the parser at most 512 bytes at a time, cutting longer
// reads where it will: pieces are never longer.
catalogue_input::catalogue_input(int fd, std::size_t piece_size)
    : fd_{fd}, piece_size_{std::clamp<std::size_t>(piece_size, 1, default_piece_size)}
{
}

catalogue_input::catalogue_input(const char *buffer, std::size_t size, std::size_t piece_size)
    : source_{buffer}, source_size_{size},
      piece_size_{std::clamp<std::size_t>(piece_size, 1, default_piece_size)}
{
}

// The forms libxml2 tells from the first bytes, in the order it tries them.
// Any other start reads as UTF-8 until a declaration names another
// encoding; in all of those CR and LF are the bytes 0x0D and 0x0A and a NUL
// byte is the NUL character. EBCDIC documents have LF at 0x25.
catalogue_input::unit_form catalogue_input::form_of(const unsigned char *start, std::size_t size)
{
    if (starts_with(start, size, "\0\0\0<", 4))
        return {4, 3, '\n', false, false};
    if (starts_with(start, size, "<\0\0\0", 4))
        return {4, 0, '\n', false, false};
    if (starts_with(start, size, "\0\0<\0", 4))
        return {4, 2, '\n', false, false};
    if (starts_with(start, size, "\0<\0\0", 4))
        return {4, 1, '\n', false, false};
    if (starts_with(start, size, "\x4C\x6F\xA7\x94", 4))
        return {1, 0, 0x25, false, true};
    if (starts_with(start, size, "<\0?\0", 4) || starts_with(start, size, "\xFF\xFE", 2))
        return {2, 0, '\n', false, false};
    if (starts_with(start, size, "\0<\0?", 4) || starts_with(start, size, "\xFE\xFF", 2))
        return {2, 1, '\n', false, false};
    return {};
}

long catalogue_input::fill(unsigned char *buffer, std::size_t length)
{
    if (source_) {
        std::size_t got = std::min(source_size_ - source_offset_, length);
        std::memcpy(buffer, source_ + source_offset_, got);
        source_offset_ += got;
        return static_cast<long>(got);
    }
    return read_some(fd_, reinterpret_cast<char *>(buffer), length);
}

int catalogue_input::read(char *buffer, int length)
{
    // libxml2 asks for four bytes first, then for thousands.
    if (length < 4)
        return -1;
    const std::size_t limit = std::min(static_cast<std::size_t>(length), piece_size_);
    // Two code units past the piece tell whether its end splits a "]]>".
    while (!ended_ && end_ - start_ < limit + 4 * sizeof carry_)
        if (!refill())
            return -1;
    const std::size_t available = end_ - start_;
    std::size_t size = available;
    if (size > limit)
        size = std::min(piece_end(limit), static_cast<std::size_t>(length));
    std::memcpy(buffer, held_ + start_, size);
    start_ += size;
    return static_cast<int>(size);
}

// Takes in what the source has next, behind what is held.
bool catalogue_input::refill()
{
    // The last code units handed over stay, for piece_end to look back at.
    const std::size_t kept_before = std::min(start_, 2 * sizeof carry_);
    std::memmove(held_, held_ + start_ - kept_before, end_ - start_ + kept_before);
    end_ -= start_ - kept_before;
    start_ = kept_before;

    unsigned char *bytes = held_ + end_;
    std::memcpy(bytes, carry_, carried_);
    std::size_t size = carried_;
    carried_ = 0;
    long got = fill(bytes + size, held_capacity - end_ - size);
    if (got < 0)
        return false;
    size += static_cast<std::size_t>(got);
    const bool at_end = got == 0;
    if (!started_) {
        if (size < sizeof carry_ && !at_end) {
            std::memcpy(carry_, bytes, size);
            carried_ = size;
            return true;
        }
        form_ = form_of(bytes, size);
        // EBCDIC's code page, which says where '<' and ']' are, is only
        // known from the declaration: its prolog goes as it is.
        if (form_.ebcdic)
            prolog_.at = prolog_scan::place::done;
        started_ = true;
    }
    std::size_t whole = size - size % form_.width;
    if (!at_end) {
        carried_ = size - whole;
        std::memcpy(carry_, bytes + whole, carried_);
        size = whole;
    }
    std::size_t kept = take_units(bytes, size);
    if (prolog_.at != prolog_scan::place::done)
        scan_prolog(bytes, kept);
    end_ += kept;
    if (at_end) {
        ended_ = true;
        malformed_utf8_ = malformed_utf8_ || utf8_due_ > 0;
    }
    return true;
}

// The character code of the unit at held_[at], as far as piece_end needs
// it: past ASCII, or outside what is held, it is 0x100.
unsigned catalogue_input::code_at(std::size_t at) const
{
    const std::size_t width = form_.width;
    if (at + width > end_)
        return 0x100;
    if (width == 1)
        return held_[at];
    for (std::size_t i = 0; i < width; ++i)
        if (i != form_.low_byte && held_[at + i] != 0)
            return 0x100;
    return held_[at + form_.low_byte];
}

// Where a piece of at most limit bytes ends (past what is held when there
// is more than limit): at a whole code unit, and never inside "]]>". In
// every encoding but EBCDIC those three characters are the units of ']'
// and '>' wherever they stand; a ']' or '>' unit that is part of another
// character only moves the end a unit or two. EBCDIC code pages differ on
// ']', so there any unit before a '>' counts as one.
std::size_t catalogue_input::piece_end(std::size_t limit) const
{
    const std::size_t width = form_.width;
    const unsigned close = form_.ebcdic ? 0x6E : '>';
    // Units before the stream's start are none; refill keeps two units
    // before start_ otherwise.
    const auto bracket = [&](std::size_t end, std::size_t units) {
        if (end < units * width)
            return false;
        return form_.ebcdic || code_at(end - units * width) == ']';
    };
    const auto splits = [&](std::size_t end) {
        return (code_at(end) == close && bracket(end, 1) && bracket(end, 2)) ||
               (code_at(end + width) == close && bracket(end, 0) && bracket(end, 1));
    };
    const std::size_t available = end_ - start_;
    std::size_t end = std::max(limit - limit % width, width);
    for (std::size_t back = 0; back <= 2 * width && end > back; back += width)
        if (!splits(start_ + end - back))
            return end - back;
    for (std::size_t ahead = width; ahead <= 2 * width && end + ahead <= available; ahead += width)
        if (!splits(start_ + end + ahead))
            return end + ahead;
    return end;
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
    // What needs no more than to be kept, most of a catalogue, runs up to
    // the next CR, the NUL byte that ends the document or, where the bytes
    // are UTF-8, the next byte past ASCII; the library finds the first two.
    const auto next = [&](std::size_t from, int byte) {
        const void *found = std::memchr(bytes + from, byte, size - from);
        return found ? static_cast<std::size_t>(static_cast<const unsigned char *>(found) - bytes)
                     : size;
    };
    const std::size_t nul = next(0, 0);
    std::size_t carriage_return = next(0, '\r');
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
            if (carriage_return < at)
                carriage_return = next(at, '\r');
            const std::size_t stop = std::min(carriage_return, nul);
            at = unconverted ? ascii_end(bytes, at, stop) : stop;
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

// Hands each character of the prolog to the scan and writes back what it
// is to be handed over as: a character of one unit is rewritten in place,
// one of several units or bytes is never touched.
void catalogue_input::scan_prolog(unsigned char *bytes, std::size_t size)
{
    using place = prolog_scan::place;
    const std::size_t width = form_.width;
    if (width == 1) {
        for (std::size_t at = 0; at < size && prolog_.at != place::done; ++at) {
            const bool ascii = prolog_.standalone(bytes[at]);
            const unsigned code = prolog_.take(ascii ? bytes[at] : 0x100);
            if (ascii)
                bytes[at] = static_cast<unsigned char>(code);
        }
        return;
    }
    for (std::size_t at = 0; at + width <= size && prolog_.at != place::done; at += width) {
        unsigned char &low = bytes[at + form_.low_byte];
        bool ascii = low < 0x80;
        for (std::size_t i = 0; i < width; ++i)
            ascii = ascii && (i == form_.low_byte || bytes[at + i] == 0);
        const unsigned code = prolog_.take(ascii ? low : 0x100);
        if (ascii)
            low = static_cast<unsigned char>(code);
    }
}

bool catalogue_input::prolog_scan::standalone(unsigned char byte)
{
    switch (form) {
    case bytes_form::single:
        return byte < 0x80;
    case bytes_form::lead_trail:
    case bytes_form::lead_trail_sjis:
    case bytes_form::gb18030:
        return standalone_lead_trail(byte);
    case bytes_form::iso2022:
        return standalone_iso2022(byte);
    case bytes_form::hz:
        return standalone_hz(byte);
    }
    return false;
}

bool catalogue_input::prolog_scan::standalone_lead_trail(unsigned char byte)
{
    if (due > 0) {
        // GB18030's four-byte characters have a digit second.
        if (second && form == bytes_form::gb18030 && byte >= '0' && byte <= '9')
            due = 3;
        second = false;
        --due;
        return false;
    }
    if (form == bytes_form::lead_trail_sjis ? (byte >= 0x81 && byte <= 0x9F) ||
                                                   (byte >= 0xE0 && byte <= 0xFC)
                                             : byte >= 0x81 && byte <= 0xFE) {
        due = 1;
        second = true;
        return false;
    }
    return byte < 0x80;
}

bool catalogue_input::prolog_scan::standalone_iso2022(unsigned char byte)
{
    if (escape > 0) {
        take_iso2022_escape(byte);
        return false;
    }
    if (byte == 0x1B) {
        escape = 1;
        return false;
    }
    if (byte == 0x0E || byte == 0x0F) {
        shift = byte == 0x0E ? shift_state::double_bytes : shift_state::ascii;
        return false;
    }
    if (shift == shift_state::double_bytes)
        return byte < 0x21 || byte > 0x7E;
    if (shift == shift_state::katakana)
        return byte < 0x21 || byte > 0x5F;
    return byte < 0x80;
}

// ESC ( B and ESC ( J: ASCII; ESC ( I: katakana of one byte; ESC $ @,
// ESC $ B, ESC $ ( D and the like: two bytes a character; ESC ) C and the
// like only designate.
void catalogue_input::prolog_scan::take_iso2022_escape(unsigned char byte)
{
    if (escape == 1) {
        escape_first = byte;
        escape = byte == '$' || byte == '(' ? 2 : 0;
    } else if (escape == 2 && escape_first == '(') {
        shift = byte == 'I' ? shift_state::katakana : shift_state::ascii;
        escape = 0;
    } else if (escape == 2 && (byte == '(' || byte == ')' || byte == '*' || byte == '+')) {
        escape = 3;
    } else {
        shift = shift_state::double_bytes;
        escape = 0;
    }
}

// "~{" shifts to two bytes a character, "~}" back, "~~" is '~'.
bool catalogue_input::prolog_scan::standalone_hz(unsigned char byte)
{
    if (escape > 0) {
        escape = 0;
        if (byte == '{' || byte == '}') {
            shift = byte == '{' ? shift_state::double_bytes : shift_state::ascii;
            return false;
        }
        return byte == '~';
    }
    if (byte == '~') {
        escape = 1;
        return false;
    }
    return shift == shift_state::ascii ? byte < 0x80 : byte < 0x21 || byte > 0x7E;
}

unsigned catalogue_input::prolog_scan::take(unsigned code)
{
    switch (at) {
    case place::misc:
        return take_misc(code);
    case place::markup_open:
        return take_markup_open(code);
    case place::instruction:
    case place::subset_instruction:
        return take_instruction(code, at == place::subset_instruction);
    case place::bang:
    case place::subset_bang:
        return take_bang(code, at == place::subset_bang);
    case place::comment:
    case place::subset_comment:
        return take_comment(code, at == place::subset_comment);
    case place::doctype:
    case place::declaration:
        return take_declaration(code, at == place::declaration);
    case place::literal:
    case place::declaration_literal:
        return take_literal(code, at == place::declaration_literal);
    case place::subset:
        return take_subset(code);
    case place::subset_open:
        return take_subset_open(code);
    case place::done:
        return code;
    }
    return code;
}

unsigned catalogue_input::prolog_scan::take_misc(unsigned code)
{
    if (code == '<')
        at = place::markup_open;
    return code;
}

unsigned catalogue_input::prolog_scan::take_markup_open(unsigned code)
{
    if (code == '?') {
        at = place::instruction;
        run = 0;
        in_declaration = first_markup;
        declaration_length = 0;
    } else if (code == '!') {
        at = place::bang;
        opened_length = 0;
    } else {
        // The root element: the prolog is over.
        at = place::done;
    }
    first_markup = false;
    return code;
}

unsigned catalogue_input::prolog_scan::take_instruction(unsigned code, bool in_subset)
{
    if (code == '>' && run == 1) {
        at = in_subset ? place::subset : place::misc;
        if (in_declaration) {
            in_declaration = false;
            name_encoding();
        }
    } else if (in_declaration && declaration_length < sizeof declaration) {
        declaration[declaration_length++] = static_cast<char>(code < 0x80 ? code : 0);
    }
    run = code == '?' ? 1 : 0;
    if (in_subset && (code == '\'' || code == '"' || code == ']' || code == '<'))
        return replacement;
    return code;
}

// The encoding the XML declaration names, as far as it tells which bytes
// are ASCII characters. Encodings whose characters use bytes below 0x80 in
// a way not followed here (UTF-7) leave the rest of the prolog as it is.
void catalogue_input::prolog_scan::name_encoding()
{
    const std::string_view text{declaration, declaration_length};
    std::size_t from = text.find("encoding");
    if (from == std::string_view::npos)
        return;
    from = text.find_first_not_of(" \t\n", from + 8);
    if (from == std::string_view::npos || text[from] != '=')
        return;
    from = text.find_first_not_of(" \t\n", from + 1);
    if (from == std::string_view::npos || (text[from] != '"' && text[from] != '\''))
        return;
    // The name in capitals without '-' and '_', as far as the names below go.
    char name[16] = {};
    std::size_t length = 0;
    for (std::size_t at = from + 1; at < text.size() && text[at] != text[from]; ++at) {
        const char c = text[at];
        if (c == '-' || c == '_')
            continue;
        if (length + 1 == sizeof name)
            return;
        name[length++] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    // Names held in place, so that the table needs no relocation.
    static constexpr struct {
        char name[14];
        bytes_form form;
    } forms[] = {
        {"SHIFTJIS", bytes_form::lead_trail_sjis}, {"SJIS", bytes_form::lead_trail_sjis},
        {"MSKANJI", bytes_form::lead_trail_sjis}, {"CSSHIFTJIS", bytes_form::lead_trail_sjis},
        {"CP932", bytes_form::lead_trail_sjis}, {"MS932", bytes_form::lead_trail_sjis},
        {"WINDOWS31J", bytes_form::lead_trail_sjis}, {"IBM943", bytes_form::lead_trail_sjis},
        {"SHIFTJISX0213", bytes_form::lead_trail_sjis}, {"GB18030", bytes_form::gb18030},
        {"BIG5", bytes_form::lead_trail}, {"BIGFIVE", bytes_form::lead_trail},
        {"CNBIG5", bytes_form::lead_trail}, {"CSBIG5", bytes_form::lead_trail},
        {"BIG5HKSCS", bytes_form::lead_trail}, {"CP950", bytes_form::lead_trail},
        {"GBK", bytes_form::lead_trail}, {"CP936", bytes_form::lead_trail},
        {"MS936", bytes_form::lead_trail}, {"WINDOWS936", bytes_form::lead_trail},
        {"UHC", bytes_form::lead_trail}, {"CP949", bytes_form::lead_trail},
        {"JOHAB", bytes_form::lead_trail}, {"HZ", bytes_form::hz},
        {"HZGB2312", bytes_form::hz},
    };
    for (const auto &known : forms)
        if (std::strcmp(name, known.name) == 0)
            form = known.form;
    if (std::strncmp(name, "ISO2022", 7) == 0 || std::strncmp(name, "CSISO2022", 9) == 0)
        form = bytes_form::iso2022;
    if (std::strcmp(name, "UTF7") == 0 || std::strcmp(name, "UNICODE11UTF7") == 0)
        at = place::done;
}

// "<!--" or "<!DOCTYPE"; in the subset anything else is a markup
// declaration, before it not well-formed either way.
unsigned catalogue_input::prolog_scan::take_bang(unsigned code, bool in_subset)
{
    if (opened_length == 0)
        opening = code == '-' ? "--" : !in_subset && code == 'D' ? "DOCTYPE" : nullptr;
    if (!opening || code != static_cast<unsigned char>(opening[opened_length])) {
        at = in_subset ? place::declaration : place::done;
        return in_subset ? take(code) : code;
    }
    if (opening[++opened_length] == 0) {
        at = opening[0] == 'D' ? place::doctype
                               : in_subset ? place::subset_comment : place::comment;
        run = 0;
    }
    return code;
}

unsigned catalogue_input::prolog_scan::take_comment(unsigned code, bool in_subset)
{
    if (code == '>' && run >= 2)
        at = in_subset ? place::subset : place::misc;
    run = code == '-' ? run + 1 : 0;
    if (in_subset && (code == '\'' || code == '"' || code == ']'))
        return replacement;
    return code;
}

// The document type declaration, or in its subset a markup declaration.
unsigned catalogue_input::prolog_scan::take_declaration(unsigned code, bool in_subset)
{
    if (code == '"' || code == '\'') {
        at = in_subset ? place::declaration_literal : place::literal;
        quote = static_cast<unsigned char>(code);
    } else if (code == '>') {
        at = in_subset ? place::subset : place::misc;
    } else if (code == '[' && !in_subset) {
        at = place::subset;
    }
    return code;
}

unsigned catalogue_input::prolog_scan::take_literal(unsigned code, bool in_subset)
{
    if (code == quote)
        at = in_subset ? place::declaration : place::doctype;
    // Only the identifiers' '>' misleads the parser.
    return code == '>' && !in_subset ? replacement : code;
}

unsigned catalogue_input::prolog_scan::take_subset(unsigned code)
{
    if (code == '<')
        at = place::subset_open;
    else if (code == ']')
        at = place::doctype;
    return code;
}

unsigned catalogue_input::prolog_scan::take_subset_open(unsigned code)
{
    if (code == '?') {
        at = place::subset_instruction;
        run = 0;
    } else if (code == '!') {
        at = place::subset_bang;
        opened_length = 0;
    } else {
        at = place::declaration;
    }
    return code;
}

bool catalogue_input::refused_as_utf8(const char *declared_encoding) const
{
    if (!form_.unconverted || !malformed_utf8_)
        return false;
    return !declared_encoding || strcasecmp(declared_encoding, "UTF-8") == 0 ||
           strcasecmp(declared_encoding, "UTF8") == 0;
}
