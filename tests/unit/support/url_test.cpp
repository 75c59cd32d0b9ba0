#include "support/url.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(MaskedUrl, HidesThePasswordEveryQueryValueAndTheFragment)
{
    struct {
        const char *name;
        std::string url;
        std::string masked;
    } cases[] = {
        {"plain", "http://m.test/fw/img.bin", "http://m.test/fw/img.bin"},
        {"password", "http://fwuser:s3cretPW@m.test/fw/img.bin",
         "http://fwuser:***@m.test/fw/img.bin"},
        {"user without password", "http://fwuser@m.test/fw/img.bin",
         "http://fwuser@m.test/fw/img.bin"},
        {"empty password", "http://fwuser:@m.test/a", "http://fwuser:***@m.test/a"},
        {"empty user", "http://:pw@m.test/a", "http://:***@m.test/a"},
        {"at sign in the password", "http://u:p@ss@m.test/a", "http://u:***@m.test/a"},
        {"several at signs", "http://a@b:c@d@e@m.test/a", "http://a@b:***@m.test/a"},
        {"colon only after the at sign", "http://u@m.test:8080/a", "http://u@m.test:8080/a"},
        {"port", "https://u:pw@m.test:8443/a", "https://u:***@m.test:8443/a"},
        {"IPv6 literal", "http://u:pw@[2001:db8::1]:8080/a?k=v",
         "http://u:***@[2001:db8::1]:8080/a?k=***"},
        {"IPv6 literal, no user", "http://[2001:db8::1]:8080/a", "http://[2001:db8::1]:8080/a"},
        {"no path", "http://u:pw@m.test", "http://u:***@m.test"},
        {"query values", "http://m.test/a?model=X100&token=abc",
         "http://m.test/a?model=***&token=***"},
        {"value holding '='", "http://m.test/a?sig=a=b==", "http://m.test/a?sig=***"},
        {"empty value", "http://m.test/a?k=", "http://m.test/a?k=***"},
        {"query without '='", "http://m.test/a?s3cretToken", "http://m.test/a?***"},
        {"parameter without '='", "http://m.test/a?k=v&bare", "http://m.test/a?k=***&***"},
        {"empty parameters", "http://m.test/a?k=v&&x=y&", "http://m.test/a?k=***&&x=***&"},
        {"empty query", "http://m.test/a?", "http://m.test/a?"},
        {"query and fragment", "http://m.test/a?k=v#part", "http://m.test/a?k=***#***"},
        {"fragment only", "http://m.test/a#access_token=abc", "http://m.test/a#***"},
        {"'?' in the fragment", "http://m.test/a#x?k=v", "http://m.test/a#***"},
        {"empty fragment", "http://m.test/a#", "http://m.test/a#"},
        {"query right after the host", "http://u:pw@m.test?k=v", "http://u:***@m.test?k=***"},
        {"fragment right after the host", "http://m.test#f", "http://m.test#***"},
        {"percent escapes", "http://us%40r:p%3Aw%40@m.test/f%20w.bin?t=a%26b&u=%3D",
         "http://us%40r:***@m.test/f%20w.bin?t=***&u=***"},
        {"at sign in the path", "http://m.test/a:b@c", "http://m.test/a:b@c"},
        {"no scheme", "fwuser:s3cretPW@192.0.2.1:18111", "fwuser:***@192.0.2.1:18111"},
        {"no scheme, path and query", "u:pw@m.test/a?k=v", "u:***@m.test/a?k=***"},
        {"no scheme, host only", "m.test:8080", "m.test:8080"},
        {"scheme-relative", "//u:pw@m.test/a", "//u:***@m.test/a"},
        {"not a scheme before '://'", "u:pw@m.test://a", "u:***@m.test://a"},
        {"URL in the query", "http://m.test/a?next=http://u:pw@x.test/",
         "http://m.test/a?next=***"},
        {"blank before the scheme", " http://u:pw@m.test/a?k=v", " http://u:***@m.test/a?k=***"},
        {"line break and indent before the scheme", "\n  http://u:pw@m.test/a\n",
         "\n  http://u:***@m.test/a\n"},
        {"tab and DEL before the scheme", "\t\x7fhttp://u:pw@m.test", "\t\x7fhttp://u:***@m.test"},
        {"blank before a host string", " u:pw@m.test:8080", " u:***@m.test:8080"},
        {"blanks only", "  ", "  "},
        {"masked already", "http://u:***@m.test/a?k=***&***#***",
         "http://u:***@m.test/a?k=***&***#***"},
        {"empty", "", ""},
    };
    for (const auto &row : cases) {
        EXPECT_EQ(masked_url(row.url), row.masked) << row.name;
        EXPECT_EQ(masked_url(row.masked), row.masked) << row.name << ", masked again";
    }
}

TEST(HasControlCharacter, FindsEveryByteBelowBlankAndDelete)
{
    EXPECT_FALSE(has_control_character("http://m.test/a b?k=\"v\"\\%7F\xc3\xa9"));
    for (char c : {'\x01', '\t', '\n', '\r', '\x1f', '\x7f'})
        EXPECT_TRUE(has_control_character(std::string("http://m.test/a") + c + "b"))
            << static_cast<int>(c);
    EXPECT_TRUE(has_control_character(std::string("http://m.test/\0", 15)));
}

} // namespace
