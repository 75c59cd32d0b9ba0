// The bytes the streaming reader is fed: line ends, the end at a NUL
// character and the UTF-8 verdict, in each form of code unit, whatever the
// sizes of the reads that cut the document.
#include "catalogue/input.h"
#include "catalogue/reader.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// libxml2 asks for four bytes first; the other sizes cut code units and CR
// LF pairs in two.
const std::vector<int> read_sizes = {4, 5, 7, 4000};

// Returns what the input hands out, joined over all reads. The first read asks for four bytes and
// the later ones for read_size, so read_size must be at least 4 or the first read would overrun
// the buffer.
std::string read_all(const std::string &document, int read_size)
{
    catalogue_input input{document.data(), document.size()};
    std::string kept;
    std::vector<char> buffer(static_cast<std::size_t>(read_size));
    int first = 4;
    // Zero from read means the end. The step expression clears first after one round, which
    // switches to the full read size.
    for (int got; (got = input.read(buffer.data(), first ? first : read_size)) != 0; first = 0) {
        // A negative result fails the test and ends the loop, because as a size for append it
        // would become a huge number.
        EXPECT_GT(got, 0);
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
    // The bytes are dropped. What counts is the state the input has gathered by the end, which is
    // why it is returned by value for the caller to question.
    while (input.read(buffer.data(), read_size) > 0) {
    }
    return input;
}

std::string utf16le(const std::string &ascii)
{
    std::string wide;
    // The braces make a string of two characters, the ASCII byte and then a zero byte. The loop
    // runs over the string's full length, so a NUL in the argument becomes a NUL code unit.
    for (char c : ascii)
        wide += std::string{c, '\0'};
    return wide;
}

// Line ends and the NUL are looked for in whole code units, not bytes. The bytes 00 4E are one
// little-endian UTF-16 unit, so the zero in them does not end the document. In EBCDIC a line feed
// is 0x25: the pair 0D 25 shrinks to 25, while in 0D 0A only the 0D changes, giving 25 0A.
TEST(CatalogueInput, KeepsTheDocumentAsTheWholeDocumentParseReadsIt)
{
    struct {
        const char *name;
        // The documents are std::string with the s suffix where they hold NUL bytes; a plain
        // literal would be cut at the first one.
        std::string document;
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
    for (const auto &c : cases) {
        // The expected text does not depend on the read size, so a CR at the end of one read and
        // its LF in the next must still give one line end.
        for (int size : read_sizes) {
            SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(size));
            EXPECT_EQ(read_all(c.document, size), c.kept);
        }
    }
}

// The verdict needs both the bytes and the declared encoding, where null stands for none declared.
// The overlong forms spell characters that fit in fewer bytes: C0 AF, E0 80 AF and F0 80 80 AF all
// give 0x2F, a slash. ED A0 80 would be U+D800, a surrogate, and F4 90 80 80 would be U+110000,
// one past the last code point. Bytes after the ending NUL are not judged, but a sequence that the
// NUL cuts short is refused.
TEST(CatalogueInput, RefusesWhatIsNotUtf8OnlyWhereTheBytesAreReadAsUtf8)
{
    struct {
        const char *name;
        std::string document;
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
            // The whole document is read before the verdict is asked for, since an ill-formed
            // sequence may stand at its very end.
            const catalogue_input input = read_through(c.document, size);
            EXPECT_EQ(input.refused_as_utf8(c.declared_encoding), c.refused);
        }
    }
}

std::string repeated(const std::string &text, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

bool parsed_whole(const std::string &document)
{
    // libxml2 returns a null document for text it cannot parse, and xmlFreeDoc accepts null, so
    // both outcomes take the same path.
    xmlDoc *doc = xmlReadMemory(document.data(), static_cast<int>(document.size()), "mem.xml",
                                nullptr, catalogue_parse_options);
    xmlFreeDoc(doc);
    return doc != nullptr;
}

// ISO-2022-JP: ESC $ B starts characters of two bytes from 0x21 to 0x7E,
// ESC ( B returns to ASCII. Each of these is one character whose bytes
// look like ASCII markup: "]]" and ">f" (two characters), P" P' P[ <7 4].
const std::string jis_in = "\033$B";
const std::string jis_out = "\033(B";
const std::string jis_cdata_end = "]]>f";
const std::string jis_quotes_brackets = "P\"P'P[<74]";
// Shift_JIS: 0x83 0x5D and 0x83 0x5B are single characters, their second
// bytes ']' and '['.
const std::string sjis_bracket = "\x83]";
const std::string sjis_open_bracket = "\x83[";

// The declaration is written in ASCII bytes, so this suits only encodings that start out reading
// as ASCII, as ISO-2022-JP and Shift_JIS do.
std::string declared(const char *encoding, const std::string &body)
{
    return std::string("<?xml version=\"1.0\" encoding=\"") + encoding + "\"?>\n" + body;
}

// The verdict of the streaming reader, its input cut into pieces of every
// size from 1 to 600 bytes (over 512, the parser's own size, they are cut
// at 512), against the whole-document parse's: the push parser judges some
// constructs by what it has been handed so far.
TEST(CatalogueInput, ReadsAsTheWholeDocumentParseWhereverThePiecesEnd)
{
    // Both fillers are longer than 512 bytes, so that what follows them cannot arrive in the same
    // piece as the start of the document. After "<a>" and this text, the first bracket of "]]>" is
    // at offset 703. Blanks are used for the padding because they are allowed between declarations
    // and before the end of a document type.
    const std::string long_text(700, 'x');
    const std::string padding(520, ' ');
    // XML forbids "]]>" in character data only; in comments, processing instructions and attribute
    // values it is plain text, and it ends a CDATA section. In the Shift_JIS rows the bytes 83 5D
    // 5D 3E look like that sequence but are one character, then a single bracket and '>', so they
    // are well-formed. In the internal subset, quotes and brackets inside comments and processing
    // instructions open or close nothing. A public identifier may not contain '>', while a system
    // identifier may.
    struct {
        const char *name;
        std::string document;
        bool well_formed;
    } cases[] = {
        {"]]> in character data", "<a>x]]>y</a>", false},
        {"]]> after a long text", "<a>" + long_text + "]]>y</a>", false},
        {"]]> after more brackets", "<a>" + long_text + "]]]]]]></a>", false},
        {"]]> in a UTF-16 document", "\xFF\xFE"s + utf16le("<a>" + long_text + "x]]>y</a>"), false},
        {"]]> after a CDATA section", "<a><![CDATA[x]]>" + long_text + "]]></a>", false},
        {"]]> after a comment", "<a><!-- ]]> -->" + long_text + "]]></a>", false},
        {"]]> ending a CDATA section", "<a><![CDATA[" + long_text + "]]]]></a>", true},
        {"]]> in a comment", "<a><!-- " + long_text + "]]> --></a>", true},
        {"]]> in a processing instruction", "<?pi ]]>?><a>" + long_text + "</a>", true},
        {"]]> in attribute values", "<a b=\"]]>\" c=']]>'>" + long_text + "</a>", true},
        {"]]> escaped", "<a>" + long_text + "]]&gt;</a>", true},
        {"brackets apart", "<a>" + long_text + "] ]> ]</a>", true},
        {"a character between", "<a>" + long_text + "]]\xC3\xA9></a>", true},
        {"]]> in the internal subset",
         "<!DOCTYPE a [<!ENTITY e \"]]>\"><!-- it's ]]> -->]><a/>", true},
        {"a run of brackets", "<a>" + std::string(1500, ']') + "</a>", true},
        {"a run of brackets ending in ]]>", "<a>" + std::string(1500, ']') + "></a>", false},
        {"]]> after the NUL character that ends it", "<a/>\0]]>"s, true},
        {"ISO-2022-JP: ]]>, quotes and brackets inside characters",
         declared("ISO-2022-JP", "<a b=\"" + jis_in + jis_cdata_end + jis_out + "\">" + jis_in +
                                     jis_cdata_end + jis_quotes_brackets + jis_out + "</a>"),
         true},
        {"ISO-2022-JP: a long text of such characters",
         declared("ISO-2022-JP",
                  "<a>" + jis_in + repeated(jis_cdata_end + jis_quotes_brackets, 120) + jis_out +
                      "</a>"),
         true},
        {"ISO-2022-JP: such characters in the internal subset",
         declared("ISO-2022-JP",
                  "<!DOCTYPE a [<!ENTITY e \"" + jis_in + jis_cdata_end + jis_quotes_brackets +
                      jis_out + "\"><!-- " + jis_in + jis_quotes_brackets + jis_out + " --><?pi " +
                      jis_in + jis_quotes_brackets + jis_cdata_end + jis_out + "?>" + padding +
                      "]><a>&e;</a>"),
         true},
        {"ISO-2022-JP: ]]> after such characters",
         declared("ISO-2022-JP", "<a>" + jis_in + repeated(jis_cdata_end, 150) + jis_out + "]]>x</a>"),
         false},
        {"Shift_JIS: ]]> and brackets made of second bytes",
         declared("Shift_JIS", "<a b=\"" + sjis_bracket + "]>\">" +
                                   repeated(sjis_bracket + "]>" + sjis_open_bracket, 200) + "</a>"),
         true},
        {"Shift_JIS: such characters in the internal subset",
         declared("Shift_JIS", "<!DOCTYPE a [<!ENTITY e \"" + sjis_bracket + "]>\"><!-- " +
                                   sjis_bracket + "]> ' --><?pi " + sjis_bracket + "]>" +
                                   sjis_open_bracket + " ?>" + padding + "]><a>&e;</a>"),
         true},
        {"Shift_JIS: ]]> after such characters",
         declared("Shift_JIS", "<a>" + repeated(sjis_bracket, 300) + "]]>x</a>"), false},
        {"internal subset: a quote in a processing instruction",
         "<!DOCTYPE a [<?pi don't?>" + padding + "]><a/>", true},
        {"internal subset: ]> in a processing instruction",
         "<!DOCTYPE a [<?pi ]>?><!ENTITY e \"x\">" + padding + "]><a>&e;</a>", true},
        {"internal subset: quotes and ]> in a comment",
         "<!DOCTYPE a [<!-- it's \"quoted\" ] > -->" + padding + "<!ENTITY e 'x'>]><a>&e;</a>",
         true},
        {"internal subset: a comment and a PI in entity values are text",
         "<!DOCTYPE a [<!ENTITY e \"<!-- it's ]> -->\"><!ENTITY f '<?pi \"]>?>'>]><a>&f;</a>",
         true},
        {"internal subset: a PI without its end", "<!DOCTYPE a [<?pi it's ]>" + padding + "<a/>",
         false},
        {"internal subset: a PI target cut by a quote", "<!DOCTYPE a [<?pi'x?>]><a/>", false},
        {"internal subset: a comment with a double dash",
         "<!DOCTYPE a [<!-- it's -- ] -->]><a/>", false},
        {"document type: '>' in a system identifier",
         "<!DOCTYPE a SYSTEM \"x>y\"" + padding + "><a/>", true},
        {"document type: '>' in a public identifier",
         "<!DOCTYPE a PUBLIC \"x>y\" \"z\"><a/>", false},
        {"document type: '>' in both identifiers and a subset",
         "<!DOCTYPE a PUBLIC \"x\" \"y>z\" [<!ENTITY e \"v\">]><a>&e;</a>", true},
    };
    for (const auto &c : cases) {
        // The expected verdict is first held against libxml2's own, so a wrong row in the table
        // shows up here and not as a fault of the streaming reader.
        EXPECT_EQ(parsed_whole(c.document), c.well_formed) << c.name;
        // The first piece size that reads otherwise, if any.
        for (std::size_t piece = 1; piece <= 600; ++piece) {
            // A reader is used up by reading to the end, so each piece size gets a new one over
            // the same bytes.
            catalogue_reader reader{c.document.data(), static_cast<int>(c.document.size()),
                                    "mem.xml", piece};
            if (reader.read_to_end() != c.well_formed) {
                ADD_FAILURE() << c.name << ": read otherwise in pieces of " << piece;
                // Leaves only the loop over sizes: a document that reads otherwise is reported
                // once, not up to 600 times, and the remaining cases still run.
                break;
            }
        }
    }
}

} // namespace
