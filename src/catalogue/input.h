// The catalogue's bytes as the streaming reader is fed them.
//
// libxml2's streaming reader parses with its push parser, and for the text
// of a CDATA section that parser checks less than the whole-document parse
// does: it keeps CR and CR LF where the other makes them LF, and lets
// overlong UTF-8 forms through where the other refuses the document. And
// the whole-document parse takes a NUL character for the end of its input,
// ignoring what follows the root element, where the push parser finds the
// document broken. So what the XML rules do to the input before parsing is
// done here, in the document's own code units, and the input ends at its
// first NUL character: every part of the document then reads the same
// either way.
//
// The push parser also judges some constructs by what it has been handed
// so far, so where its pieces end matters. Each read here is one piece (the
// reader hands the parser what one read returned, up to 512 bytes), and
// the pieces are cut so that no "]]>" is split between two: the parser then
// finds every one in character data, whatever the encoding, without this
// layer telling markup from text. In the document type declaration, the
// parser looks for the end of the internal subset and of the declaration
// by quotes and brackets alone, misled by a quote or "]>" inside a comment
// or processing instruction of the subset and by a '>' inside a quoted
// identifier. There, and only there, those characters are handed over as
// '{', which is as valid or invalid in each of those places as what it
// stands for, and is seen by nothing the program reads.
#pragma once

#include <cstddef>

class catalogue_input {
public:
    // The parser's own piece size.
    static constexpr std::size_t default_piece_size = 512;

    // Reads fd, which stays the caller's, from where it stands. Pieces are
    // at most piece_size bytes (and never over the parser's own), but for
    // the code units that keep a "]]>" or a code unit whole.
    explicit catalogue_input(int fd, std::size_t piece_size = default_piece_size);
    // Reads size bytes of buffer, which must outlive this.
    catalogue_input(const char *buffer, std::size_t size,
                    std::size_t piece_size = default_piece_size);

    // Fills buffer with the next piece of the document, at most length
    // bytes: line ends made LF, and nothing from the first NUL character
    // on. 0 at the end, -1 when reading fails.
    int read(char *buffer, int length);

    // True when the document, read in full, is to be refused as UTF-8: its
    // code units are bytes that reach the parser unconverted (it declares no
    // encoding, or UTF-8, and begins in none of the wide or EBCDIC forms),
    // and they are not well-formed UTF-8. The declared encoding is the one
    // the parser found, if any.
    bool refused_as_utf8(const char *declared_encoding) const;

private:
    // The document's code units, as libxml2 tells them from its first four
    // bytes: one byte in ASCII-compatible forms and EBCDIC, two in UTF-16,
    // four in UCS-4, with the character code in the byte at low_byte.
    struct unit_form {
        std::size_t width = 1;
        std::size_t low_byte = 0;
        unsigned char line_feed = '\n';
        bool unconverted = true;
        bool ebcdic = false;
    };
    static unit_form form_of(const unsigned char *start, std::size_t size);

    long fill(unsigned char *buffer, std::size_t length);
    bool refill();
    std::size_t piece_end(std::size_t limit) const;
    unsigned code_at(std::size_t at) const;
    std::size_t take_units(unsigned char *bytes, std::size_t size);
    std::size_t take_bytes(unsigned char *bytes, std::size_t size);
    void check_utf8(unsigned char byte);
    void scan_prolog(unsigned char *bytes, std::size_t size);

    int fd_ = -1;
    const char *source_ = nullptr;
    std::size_t source_size_ = 0;
    std::size_t source_offset_ = 0;
    std::size_t piece_size_;

    bool started_ = false;
    bool ended_ = false;
    unit_form form_;
    // Bytes of a code unit that the last fill cut in two.
    unsigned char carry_[4] = {};
    std::size_t carried_ = 0;
    bool after_cr_ = false;

    // What has been taken in and not yet handed over: held_[start_, end_).
    static constexpr std::size_t held_capacity = 8192;
    unsigned char held_[held_capacity];
    std::size_t start_ = 0;
    std::size_t end_ = 0;

    // Where the prolog stands, character by character, up to the root
    // element's start tag; nothing after it is looked at.
    struct prolog_scan {
        enum class place { misc, markup_open, bang, instruction, comment, doctype,
                           literal, subset, subset_open, subset_bang, subset_instruction,
                           subset_comment, declaration, declaration_literal, done };
        place at = place::misc;
        // How the document's bytes make characters, once its declaration
        // named an encoding: whether a byte of a character can look like an
        // ASCII one.
        enum class bytes_form { single, lead_trail, lead_trail_sjis, gb18030, iso2022, hz };
        bytes_form form = bytes_form::single;
        // Bytes still due of the character under way (the next its second),
        // and for ISO-2022 and HZ the shift state and the escape under way.
        enum class shift_state { ascii, double_bytes, katakana };
        int due = 0;
        bool second = false;
        shift_state shift = shift_state::ascii;
        int escape = 0;
        unsigned char escape_first = 0;
        // What "<!" may open and how much of it has been seen, and the XML
        // declaration's text.
        const char *opening = nullptr;
        std::size_t opened_length = 0;
        char declaration[160] = {};
        std::size_t declaration_length = 0;
        bool in_declaration = false;
        bool first_markup = true;
        // Dashes or question marks in a row, and the quote a literal
        // stands in.
        int run = 0;
        unsigned char quote = 0;

        // What the parser's searches for the ends of the subset and of the
        // declaration would take for quotes, brackets or ends.
        static constexpr unsigned replacement = '{';

        // Whether byte is an ASCII character of its own in the document's
        // encoding, not a piece of another character or a shift.
        bool standalone(unsigned char byte);
        // The character's code (past ASCII: 0x100); returns what it is to
        // be handed over as.
        unsigned take(unsigned code);

    private:
        bool standalone_lead_trail(unsigned char byte);
        bool standalone_iso2022(unsigned char byte);
        void take_iso2022_escape(unsigned char byte);
        bool standalone_hz(unsigned char byte);

        // One step of take for each place; where a place has a twin in the
        // internal subset, in_subset tells which of the two it is.
        unsigned take_misc(unsigned code);
        unsigned take_markup_open(unsigned code);
        unsigned take_instruction(unsigned code, bool in_subset);
        void name_encoding();
        unsigned take_bang(unsigned code, bool in_subset);
        unsigned take_comment(unsigned code, bool in_subset);
        unsigned take_declaration(unsigned code, bool in_subset);
        unsigned take_literal(unsigned code, bool in_subset);
        unsigned take_subset(unsigned code);
        unsigned take_subset_open(unsigned code);
    };
    prolog_scan prolog_;

    // UTF-8 state: continuation bytes still due and the range of the next.
    int utf8_due_ = 0;
    unsigned char utf8_low_ = 0x80;
    unsigned char utf8_high_ = 0xBF;
    bool malformed_utf8_ = false;
};
