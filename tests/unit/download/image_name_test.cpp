#include "download/image_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using problem = image_name::problem;

TEST(ImageName, TakesTheLastPathSegmentDecodedOnce)
{
    struct {
        std::string url;
        std::string name;
    } cases[] = {
        {"http://m.test/fw/X100_4.4.0-7.pat", "X100_4.4.0-7.pat"},
        {"http://m.test/fw/my%20image.bin", "my image.bin"},
        {"http://m.test/fw/%41BC.bin", "ABC.bin"},
        {"http://m.test/fw/x%e9y", "x\xe9y"},
        {"http://m.test/fw/x%3Fy", "x?y"},
        {"http://m.test/fw/x%23y", "x#y"},
        // Once: an escaped '%' stays a '%'.
        {"http://m.test/fw/x%25y", "x%y"},
        {"http://m.test/fw/x%2541", "x%41"},
        // What a file name or a line cannot hold goes back to an
        // upper-case escape.
        {"http://m.test/fw/a%2Fb.bin", "a%2Fb.bin"},
        {"http://m.test/fw/a%2fb.bin", "a%2Fb.bin"},
        {"http://m.test/fw/x%0ay", "x%0Ay"},
        {"http://m.test/fw/x%7Fy", "x%7Fy"},
        {"http://m.test/fw/x%00y", "x%00y"},
        // A '%' that starts no escape stands for itself.
        {"http://m.test/fw/x%zzy", "x%zzy"},
        {"http://m.test/fw/x%2", "x%2"},
        {"http://m.test/fw/x y", "x y"},
        // Neither the query nor the fragment is part of the name.
        {"http://m.test/fw/img.bin?v=2", "img.bin"},
        {"http://m.test/fw/img.bin?p=a/b&q=%41", "img.bin"},
        {"http://m.test/fw/img.bin?token=" + std::string(400, 'a'), "img.bin"},
        {"http://m.test/fw/frag.bin#part", "frag.bin"},
        {"http://m.test/fw/img?a#b", "img"},
        {"http://m.test/fw/img#a?b/c", "img"},
        {"https://user@m.test:8080/a/b/c.img", "c.img"},
        {"m.test/fw/c.img", "c.img"},
        {"http://m.test/dir/x://y.img", "y.img"},
        {"http://m.test/fw/a.part", "a.part"},
    };
    for (const auto &c : cases) {
        image_name got = image_name_of(c.url);
        EXPECT_EQ(got.why, problem::none) << c.url;
        EXPECT_EQ(got.name, c.name) << c.url;
    }
}

TEST(ImageName, RefusesNamesThatNameNoFileOfTheFolder)
{
    for (const char *url : {"http://m.test/fw/", "http://m.test", "http://m.test/", "c.img",
                            "http://m.test/dir/?x=1", "http://m.test/dir/#x", "http://m.test?a/b",
                            ""})
        EXPECT_EQ(image_name_of(url).why, problem::empty) << url;
    for (const char *url : {"http://m.test/fw/.", "http://m.test/fw/..", "http://m.test/fw/%2E",
                            "http://m.test/fw/%2e%2E", "http://m.test/fw/..?x=1"})
        EXPECT_EQ(image_name_of(url).why, problem::dot) << url;
}

TEST(ImageName, RefusesNamesOverTwoHundredBytes)
{
    const std::string longest(longest_image_name, 'n');
    EXPECT_EQ(image_name_of("http://m.test/fw/" + longest).name, longest);
    EXPECT_EQ(image_name_of("http://m.test/fw/" + longest + "n").why, problem::too_long);
    // Counted as decoded: three bytes of URL make one of the name.
    std::string encoded;
    for (std::size_t i = 0; i < longest_image_name; ++i)
        encoded += "%41";
    EXPECT_EQ(image_name_of("http://m.test/fw/" + encoded).name, std::string(200, 'A'));
    // An escape kept escaped counts as the three bytes it takes.
    EXPECT_EQ(image_name_of("http://m.test/fw/" + std::string(198, 'n') + "%2F").why,
              problem::too_long);
}

} // namespace
