#include "check_new_firmware.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(GetDomainName, TakesTheHostAServerUrlNames)
{
    struct {
        const char *url;
        const char *host;
    } cases[] = {
        {"http://mirror.test/firmware", "mirror.test"},
        {"https://mirror.test/a/b", "mirror.test"},
        {"ftp://mirror.test/pub", "mirror.test"},
        {"mirror.test/firmware", "mirror.test"},
        {"mirror.test", "mirror.test"},
        {"http://mirror.test", "mirror.test"},
        {"192.0.2.18", "192.0.2.18"},
        // The scheme in any letter case.
        {"HTTP://mirror.test/x", "mirror.test"},
        {"Https://mirror.test/x", "mirror.test"},
        {"fTp://mirror.test", "mirror.test"},
        // The authority ends at the path, the query or the fragment.
        {"http://mirror.test?x=/y", "mirror.test"},
        {"http://mirror.test#top/a", "mirror.test"},
        // A user part, up to its last '@', and a port.
        {"http://user@mirror.test:8080/x", "mirror.test"},
        {"http://fwuser:s3cretPW@192.0.2.18:18111/", "192.0.2.18"},
        {"http://a@b:c@mirror.test/", "mirror.test"},
        {"http://mirror.test:/x", "mirror.test"},
        {"http://192.0.2.18:80", "192.0.2.18"},
        // An IPv6 literal without its brackets, zone and port.
        {"http://[2001:db8::5]:18111/", "2001:db8::5"},
        {"http://[2001:db8::5]/", "2001:db8::5"},
        {"https://user:pw@[2001:db8::5]:443/fw", "2001:db8::5"},
        {"http://[fe80::1%25eth0]:80/", "fe80::1"},
        {"http://[2001:DB8::5]", "2001:DB8::5"},
        // Written without brackets, an IPv6 literal keeps every colon.
        {"http://2001:db8::5/", "2001:db8::5"},
        // No host to probe.
        {"", ""},
        {"http://", ""},
        {"http://user@/x", ""},
        {"http://:8080/x", ""},
        {"http://[]/", ""},
        {"http://[2001:db8::5/", ""},
        {"http://[2001:db8::5]x/", ""},
        {"http://[2001:db8::5]:8x/", ""},
        {"http://mirror]test/", ""},
        {"http://[2001:d25x]:80/", ""},
        {"http://[mirror.test]/", ""},
        {"http://[v1.fe]/", ""},
        // Another scheme is no scheme: read as an authority.
        {"http:/mirror.test", "http"},
        {"gopher://mirror.test/", "gopher"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(get_domain_name(c.url), c.host) << c.url;
    EXPECT_EQ(get_domain_name(nullptr), std::nullopt);
}

using urls = listed_texts;

// The indexes tried in order when every attempt fails, as get_firmware
// retires them.
std::vector<int> attempt_order(reply_times reply_time, const urls &download_url)
{
    std::vector<int> order;
    for (int attempt = 0; attempt < list_length; ++attempt) {
        int best = choose_download_index(reply_time, download_url);
        if (best < 0)
            break;
        order.push_back(best);
        retire(reply_time, best);
    }
    return order;
}

TEST(ChooseDownloadIndex, TriesTheFastestUsableServerFirstAndNeverOneTwice)
{
    const urls all = {"http://a.test/fw.img", "http://b.test/fw.img", "http://c.test/fw.img"};
    struct {
        reply_times reply_time;
        urls download_url;
        std::vector<int> order;
    } cases[] = {
        {{120, 40, 500}, all, {1, 0, 2}},
        {{300, 200, 100}, all, {2, 1, 0}},
        {{500, 500, 500}, all, {0, 1, 2}},         // nobody answered
        {{300, 0, 0}, all, {1, 2, 0}},             // URLs without a server win once one qualifies
        {{1, 1, 1}, all, {0, 1, 2}},               // sub-millisecond servers, counted as 1 ms
        {{0, 0, 0}, all, {}},                      // nothing probed
        {{40, 40, 5}, all, {2, 0, 1}},             // equal times keep the lower index
        {{9999, 10000, 20}, all, {2, 0}},          // above 9999 never qualifies
        {{10000, 0, 0}, all, {}},
        {{120, 40, 500}, {}, {}},                  // no URLs
        {{120, 40, 500}, {"", "", ""}, {}},        // only empty URLs
        {{120, 40, 500}, {"http://a.test/fw.img", "", std::nullopt}, {0}},
        {{120, 40, 500}, {std::nullopt, std::nullopt, "http://c.test/fw.img"}, {2}},
        {{500, 0, 0}, {"http://a.test/fw.img", std::nullopt, "http://c.test/fw.img"}, {2, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.reply_time));
        EXPECT_EQ(attempt_order(c.reply_time, c.download_url), c.order);
    }
}

} // namespace
