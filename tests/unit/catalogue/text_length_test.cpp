// The bounded text length against what xmlNodeGetContent actually gives.
#include "catalogue/text_length.h"

#include "test_support.h"

#include <libxml/parser.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

xml_doc parse(const std::string &xml)
{
    return test_support::parse_document(xml);
}

std::size_t content_length(const xmlNode *node)
{
    const xml_text content{xmlNodeGetContent(node)};
    return content ? std::strlen(reinterpret_cast<const char *>(content.get())) : 0;
}

TEST(TextLength, MatchesTheContentRead)
{
    const char *documents[] = {
        "<r>plain</r>",
        "<r></r>",
        "<r>a<![CDATA[<b>]]>&amp;<i>c<j>d</j></i><!-- x --><?pi y?></r>",
        "<!DOCTYPE r [<!ENTITY e \"entity\">]><r>&e;-&e;</r>",
        "<!DOCTYPE r [<!ENTITY e \"<x>in</x>&f;\"><!ENTITY f \"ff<![CDATA[c]]>\">]><r>&e;<s>&f;</s></r>",
        // An entity's own comments and processing instructions are read too.
        "<!DOCTYPE r [<!ENTITY e \"a<!--c-->b<?p q?>\">]><r>&e;</r>",
        "<!DOCTYPE r [<!ENTITY e \"&#10;&lt;\">]><r>&e;&e;</r>",
    };
    for (const char *document : documents) {
        SCOPED_TRACE(document);
        xml_doc doc = parse(document);
        ASSERT_TRUE(doc);
        const xmlNode *root = xmlDocGetRootElement(doc.get());
        const std::size_t length = content_length(root);
        EXPECT_EQ(text_length(root, length), length);
        EXPECT_EQ(text_length(root, length + 1), length);
        if (length > 0) {
            EXPECT_EQ(text_length(root, length - 1), std::nullopt);
        }
    }
}

// 50,000 references to a 50 kB entity in a file of about 200 kB: 2.5 GB of
// text if it were built.
TEST(TextLength, QuadraticExpansionIsCutShortAtTheBound)
{
    std::string xml = "<!DOCTYPE r [<!ENTITY big \"" + std::string(50000, 'x') + "\">]><r>";
    for (int i = 0; i < 50000; ++i)
        xml += "&big;";
    xml += "</r>";
    xml_doc doc = parse(xml);
    ASSERT_TRUE(doc);
    EXPECT_EQ(text_length(xmlDocGetRootElement(doc.get()), xml.size()), std::nullopt);
}

} // namespace
