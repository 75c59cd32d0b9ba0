#include "wget_file_name.h"

#include <gtest/gtest.h>

namespace {

// Each expected name is what wget itself saved the URL as.
TEST(WgetFileName, DecodesEscapesAsWgetDoes)
{
    struct {
        const char *url;
        const char *name;
    } cases[] = {
        {"http://m.test/fw/X100_4.4.0-7.pat", "X100_4.4.0-7.pat"},
        {"http://m.test/fw/my%20image.bin", "my image.bin"},
        {"http://m.test/fw/%41BC.bin", "ABC.bin"},
        {"http://m.test/fw/x%e9y", "x\xe9y"},
        {"http://m.test/fw/x%3Fy", "x?y"},
        {"http://m.test/fw/x%25y", "x%y"},
        {"http://m.test/fw/x%23y", "x#y"},
        // What a file name cannot hold goes back to an upper-case escape.
        {"http://m.test/fw/a%2Fb.bin", "a%2Fb.bin"},
        {"http://m.test/fw/a%2fb.bin", "a%2Fb.bin"},
        {"http://m.test/fw/x%0ay", "x%0Ay"},
        {"http://m.test/fw/x%7Fy", "x%7Fy"},
        {"http://m.test/fw/x%00y", "x%00y"},
        // A '%' that starts no escape stands for itself.
        {"http://m.test/fw/x%zzy", "x%zzy"},
        {"http://m.test/fw/x%2", "x%2"},
        {"http://m.test/fw/x y", "x y"},
        // The query joins the name; the fragment is never sent.
        {"http://m.test/fw/img.bin?v=2", "img.bin?v=2"},
        {"http://m.test/fw/img.bin?p=a/b&q=%41", "img.bin?p=a%2Fb&q=A"},
        {"http://m.test/fw/img?a=%2F%3F%23&b", "img?a=%2F?#&b"},
        {"http://m.test/fw/frag.bin#part", "frag.bin"},
        {"http://m.test/fw/img?a#b", "img?a"},
        {"https://user@m.test:8080/a/b/c.img", "c.img"},
        {"m.test/fw/c.img", "c.img"},
        {"http://m.test/dir/x://y.img", "y.img"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(wget_file_name(c.url), std::optional<std::string>(c.name)) << c.url;
}

TEST(WgetFileName, GivesNoNameWhereWgetWouldNotSaveUnderOne)
{
    for (const char *url : {"http://m.test/fw/", "http://m.test", "http://m.test/", "c.img",
                            "http://m.test/fw/.", "http://m.test/fw/..", "http://m.test/fw/%2E",
                            "http://m.test/fw/%2e%2E", "http://m.test/dir/?x=1", ""})
        EXPECT_EQ(wget_file_name(url), std::nullopt) << url;
}

} // namespace
