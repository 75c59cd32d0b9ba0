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
#pragma once

#include <cstddef>

class catalogue_input {
public:
    // Reads fd, which stays the caller's, from where it stands.
    explicit catalogue_input(int fd);
    // Reads size bytes of buffer, which must outlive this.
    catalogue_input(const char *buffer, std::size_t size);

    // Fills buffer with up to length bytes of the document: line ends made
    // LF, and nothing from the first NUL character on. 0 at the end, -1
    // when reading fails.
    int read(char *buffer, int length);

    // True when the document, read in full, is to be refused as UTF-8: its
    // code units are bytes that reach the parser unconverted (it declares no
    // encoding, or UTF-8, and begins in none of the wide or EBCDIC forms),
    // and they are not well-formed UTF-8. The declared encoding is the one
    // the parser found, if any.
    bool refused_as_utf8(const char *declared_encoding) const;

    // True when "]]>" stands in character data outside any CDATA section,
    // which makes the document not well-formed. The streaming reader's
    // parser misses it where the three characters straddle two of the
    // pieces it is fed; the whole-document parse never does.
    bool has_stray_cdata_end() const { return markup_.stray_cdata_end; }

private:
    // The document's code units, as libxml2 tells them from its first four
    // bytes: one byte in ASCII-compatible forms and EBCDIC, two in UTF-16,
    // four in UCS-4, with the character code in the byte at low_byte.
    struct unit_form {
        std::size_t width = 1;
        std::size_t low_byte = 0;
        unsigned char line_feed = '\n';
        bool unconverted = true;
    };
    static unit_form form_of(const unsigned char *start, std::size_t size);

    long fill(char *buffer, std::size_t length);
    std::size_t take_units(unsigned char *bytes, std::size_t size);
    std::size_t take_bytes(unsigned char *bytes, std::size_t size);
    void check_utf8(unsigned char byte);
    void scan(const unsigned char *bytes, std::size_t size);
    void scan_bytes(const unsigned char *bytes, std::size_t size);

    int fd_ = -1;
    const char *source_ = nullptr;
    std::size_t source_size_ = 0;
    std::size_t source_offset_ = 0;

    bool started_ = false;
    bool ended_ = false;
    unit_form form_;
    // Bytes of a code unit that the last read cut in two.
    unsigned char carry_[4] = {};
    std::size_t carried_ = 0;
    bool after_cr_ = false;

    // Where the document stands between markup and character data, told
    // from the ASCII characters alone, far enough to find "]]>" in
    // character data.
    struct markup_scan {
        enum class place { content, markup_open, declaration_open, tag, comment,
                           instruction, cdata, declaration };
        place at = place::content;
        // The characters after "<!" while it is not yet known what they open.
        char opened[8] = {};
        std::size_t opened_length = 0;
        // Closing brackets or dashes in a row, the quote a value stands in,
        // and how deep a declaration's brackets go.
        int run = 0;
        char quote = 0;
        int depth = 0;
        bool in_comment = false;
        bool stray_cdata_end = false;

        void take(unsigned code);
    };
    markup_scan markup_;
    bool scanned_ = true;

    // UTF-8 state: continuation bytes still due and the range of the next.
    int utf8_due_ = 0;
    unsigned char utf8_low_ = 0x80;
    unsigned char utf8_high_ = 0xBF;
    bool malformed_utf8_ = false;
};
