// The bytes the streaming reader is fed: line ends, the end at a NUL
// character and the UTF-8 verdict, in each form of code unit, whatever the
// sizes of the reads that cut the document.
#include "catalogue_input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// libxml2 asks for four bytes first; the other sizes cut code units and CR
// LF pairs in two.
const std::vector<int> read_sizes = {4, 5, 7, 4000};

// Returns all the bytes the input hands out. The first read asks for four bytes, as libxml2 does,
// and the later ones for read_size, so read_size must be at least 4 for the buffer to hold the
// first.
std::string read_all(const std::string &document, int read_size)
{
    catalogue_input input{document.data(), document.size()};
    std::string kept;
    std::vector<char> buffer(static_cast<std::size_t>(read_size));
    int first = 4;
    // The step sets first to 0 after one pass, which switches the request from four bytes to
    // read_size. A return of 0 is the end of the document.
    for (int got; (got = input.read(buffer.data(), first ? first : read_size)) != 0; first = 0) {
        EXPECT_GT(got, 0);
        // A negative count would turn into a huge size in the append below, and might never reach
        // the 0 that ends the loop.
        if (got < 0)
            break;
        kept.append(buffer.data(), static_cast<std::size_t>(got));
    }
    return kept;
}

// The input after the whole document was read in reads of read_size.
catalogue_input read_through(const std::string &document, int read_size)
{
    catalogue_input input{document.data(), document.size()};
    std::vector<char> buffer(static_cast<std::size_t>(read_size));
    // The bytes themselves are dropped; the callers want what the input has noted about them by
    // the end.
    while (input.read(buffer.data(), read_size) > 0) {
    }
    return input;
}

// Puts a zero byte after each character, so "<a" becomes 3C 00 61 00. A NUL in the argument
// becomes a whole zero code unit, which is what ends a UTF-16 document.
std::string utf16le(const std::string &ascii)
{
    std::string wide;
    for (char c : ascii)
        wide += std::string{c, '\0'};
    return wide;
}

TEST(CatalogueInput, KeepsTheDocumentAsTheWholeDocumentParseReadsIt)
{
    struct {
        const char *name;
        // Texts holding a NUL need the s suffix; converted from a plain literal, the string would
        // stop at the first zero byte.
        std::string document;
        // Ends of line are replaced unit by unit: "z\n\r\r\n" holds an LF, a lone CR and a CR LF,
        // hence three LFs. In the UTF-16LE case with the unit 00 4E, the zero byte before it
        // belongs to '>', so the two adjacent zeros straddle a unit boundary and must not count as
        // an end.
        std::string kept;
    } cases[] = {
        {"CR LF and a lone CR become LF", "<a>x\r\ny\rz\n\r\r\n</a>", "<a>x\ny\nz\n\n\n</a>"},
        {"CR at the end of the document", "<a/>\r", "<a/>\n"},
        {"NUL byte ends an 8-bit document", "<a/>\0</a><junk"s, "<a/>"},
        {"UTF-8 byte order mark kept", "\xEF\xBB\xBF<a>\r</a>", "\xEF\xBB\xBF<a>\n</a>"},
        {"UTF-16LE: NUL code unit ends, CR LF units become LF",
         "\xFF\xFE"s + utf16le("<a>\r\n\r</a>\0junk"s), "\xFF\xFE"s + utf16le("<a>\n\n</a>")},
        {"UTF-16LE: a NUL byte inside a code unit is no end",
         "\xFF\xFE"s + utf16le("<a/>") + "\x00\x4E"s, "\xFF\xFE"s + utf16le("<a/>") + "\x00\x4E"s},
        {"UTF-16LE without a byte order mark", utf16le("<?x\r?>\0z"s), utf16le("<?x\n?>")},
        {"UTF-16BE", "\xFE\xFF\0<\0\r\0\n\0\0\0>"s, "\xFE\xFF\0<\0\n"s},
        {"UTF-16: a byte left over at the end is passed on", "\xFF\xFE<\0a"s, "\xFF\xFE<\0a"s},
        {"UCS-4 big-endian", "\0\0\0<\0\0\0\r\0\0\0\n\0\0\0a\0\0\0\0\0\0\0b"s,
         "\0\0\0<\0\0\0\n\0\0\0a"s},
        {"UCS-4 little-endian", "<\0\0\0\r\0\0\0\0\0\0\0"s, "<\0\0\0\n\0\0\0"s},
        {"EBCDIC: LF is 0x25, 0x0A is another character",
         "\x4C\x6F\xA7\x94\x0D\x25\x0D\x0A\x00"s, "\x4C\x6F\xA7\x94\x25\x25\x0A"s},
        {"long runs between CR, CR LF and NUL",
         "<a>" + std::string(37, 'x') + "\r\n" + std::string(13, 'y') + "\r" + std::string(8, 'z') +
             "\n" + std::string(21, 'w') + "\0"s + std::string(30, 'v'),
         "<a>" + std::string(37, 'x') + "\n" + std::string(13, 'y') + "\n" + std::string(8, 'z') + "\n" +
             std::string(21, 'w')},
        {"document shorter than four bytes", "<\r", "<\n"},
        {"empty document", "", ""},
    };
    // The expected bytes are the same for each read size, so a CR at the end of one read has to be
    // matched with an LF at the start of the next.
    for (const auto &c : cases) {
        for (int size : read_sizes) {
            SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(size));
            EXPECT_EQ(read_all(c.document, size), c.kept);
        }
    }
}

TEST(CatalogueInput, RefusesWhatIsNotUtf8OnlyWhereTheBytesAreReadAsUtf8)
{
    struct {
        const char *name;
        // Overlong forms spell a character in more bytes than it needs: C1 8F would give 0x4F and
        // C0 AF 0x2F, both of which fit in one byte. ED A0 80 would be U+D800, a surrogate, and F4
        // 90 80 80 would be U+110000.
        std::string document;
        // Null stands for a document that declares no encoding, which is then held to UTF-8 unless
        // its first bytes show another form.
        const char *declared_encoding;
        bool refused;
    } cases[] = {
        {"overlong two-byte form", "<a>\xC1\x8F</a>", nullptr, true},
        {"overlong form with UTF-8 declared", "<a>\xC0\xAF</a>", "utf-8", true},
        {"overlong form with UTF8 declared", "<a>\xC1\x8F</a>", "UTF8", true},
        {"overlong three-byte form", "<a>\xE0\x80\xAF</a>", nullptr, true},
        {"overlong four-byte form", "<a>\xF0\x80\x80\xAF</a>", nullptr, true},
        {"surrogate", "<a>\xED\xA0\x80</a>", nullptr, true},
        {"past U+10FFFF", "<a>\xF4\x90\x80\x80</a>", nullptr, true},
        {"continuation byte alone", "<a>\x8F</a>", nullptr, true},
        {"sequence cut by the end", "<a/>\xE2\x82", nullptr, true},
        {"sequence cut by a NUL byte", "<a/>\xE2\x82\0"s, nullptr, true},
        {"overlong form after a long run", "<a>" + std::string(29, 'x') + "\xC1\x8F</a>", nullptr, true},
        {"well-formed character between long runs",
         "<a>" + std::string(30, 'x') + "\xC3\xA9" + std::string(17, 'y') + "</a>", nullptr, false},
        {"well-formed characters of every length", "<a>\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80</a>",
         nullptr, false},
        {"the same bytes in ISO-8859-1", "<a>\xC1\x8F</a>", "ISO-8859-1", false},
        {"UTF-16, converted by the parser", "\xFF\xFE"s + utf16le("<a>") + "\xC1\x8F"s, nullptr,
         false},
        {"EBCDIC, converted by the parser", "\x4C\x6F\xA7\x94\xC1\x8F", nullptr, false},
        {"after the NUL byte that ends it", "<a/>\0\xC1\x8F"s, nullptr, false},
    };
    for (const auto &c : cases) {
        for (int size : read_sizes) {
            SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(size));
            // The verdict is asked for after the last read, since a sequence cut short by the end
            // shows only there. The declared encoding comes in just now, so the reading itself
            // cannot depend on it.
            const catalogue_input input = read_through(c.document, size);
            EXPECT_EQ(input.refused_as_utf8(c.declared_encoding), c.refused);
        }
    }
}

TEST(CatalogueInput, FindsACdataEndInCharacterDataOnly)
{
    struct {
        const char *name;
        // The negatives put the three characters where markup allows them. In "x]]]]>" inside a
        // CDATA section the first two brackets are content and the rest closes it; the apostrophe
        // in the subset's comment must not be taken for an opening quote.
        std::string document;
        bool stray;
    } cases[] = {
        {"in character data", "<a>x]]>y</a>", true},
        {"after more brackets", "<a>]]]]></a>", true},
        {"in a UTF-16 document", "\xFF\xFE"s + utf16le("<a>x]]>y</a>"), true},
        {"after a CDATA section", "<a><![CDATA[x]]>]]></a>", true},
        {"after a comment", "<a><!-- ]]> -->]]></a>", true},
        {"ending a CDATA section", "<a><![CDATA[x]]]]></a>", false},
        {"in a comment", "<a><!-- x]]> --></a>", false},
        {"in a processing instruction", "<?pi ]]>?><a/>", false},
        {"in attribute values", "<a b=\"]]>\" c=']]>'/>", false},
        {"in the internal subset", "<!DOCTYPE a [<!ENTITY e \"]]>\"><!-- it's ]]> -->]><a>&e;</a>",
         false},
        {"escaped", "<a>]]&gt;</a>", false},
        {"brackets apart", "<a>] ]> ]</a>", false},
        {"a character between", "<a>]]\xC3\xA9></a>", false},
        {"after the NUL character that ends it", "<a/>\0]]>"s, false},
    };
    // In reads of five bytes "<a>x]]>y</a>" is cut after the first bracket, so a partial match has
    // to survive from one read to the next.
    for (const auto &c : cases) {
        for (int size : read_sizes) {
            SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(size));
            const catalogue_input input = read_through(c.document, size);
            EXPECT_EQ(input.has_stray_cdata_end(), c.stray);
        }
    }
}

} // namespace
