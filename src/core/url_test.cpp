/*
 * Checks the URL parser through its public interface, with tables of input and expected text. The
 * first test fixes the normalised form and parses each result a second time to show that it is
 * stable; the second fixes the text of each failure. The last two look at the separate components
 * and at the origin, which the serialised text alone would not prove right.
 */
#include "core/url.hpp"

#include <gtest/gtest.h>

namespace tavlen::core {
namespace {

struct Case {
    std::string input;
    std::string expected;  // the serialised URL, or the failure text
};

TEST(ParseUrl, SerialisesTheNormalisedForm) {
    const Case cases[] = {
        // Scheme and host lower-cased, default ports dropped, the empty path made "/".
        {"HTTP://LocalHost:11434", "http://localhost:11434/"},
        {"https://h:443", "https://h/"},
        {"http://h:080/", "http://h/"},
        {"ws://h:80/", "ws://h/"},
        {"ftp://h:21/", "ftp://h/"},
        {"foo://h:80/", "foo://h:80/"},
        {"http://h:/", "http://h/"},
        // Missing or extra slashes and backslashes after a special scheme.
        {"http:192.168.1.20:11434", "http://192.168.1.20:11434/"},
        {"http:\\\\h\\a\\b", "http://h/a/b"},
        {"https:///h//x", "https://h//x"},
        // Surrounding controls and spaces trimmed, tabs and newlines anywhere dropped.
        {"  \x01http://h/\n ", "http://h/"},
        {"ht\ttp://h/a\nb", "http://h/ab"},
        // Dot segments, also percent-encoded.
        {"http://h/a/./b/../c", "http://h/a/c"},
        {"http://h/a/%2e%2E/b/.%2e", "http://h/"},
        {"http://h/../../x", "http://h/x"},
        {"http://h/a/..", "http://h/"},
        // Percent-encoding of each component.
        {"http://h/a b\"<>`{}?q r'\"#f g`", "http://h/a%20b%22%3C%3E%60%7B%7D?q%20r%27%22#f%20g%60"},
        {"foo://h/a?b'c", "foo://h/a?b'c"},
        {"http://h/ä", "http://h/%C3%A4"},
        {"http://h/%zz%41", "http://h/%zz%41"},
        // Credentials: empty ones vanish, others are encoded.
        {"http://@h/", "http://h/"},
        {"http://:@h/", "http://h/"},
        {"http://u@h/", "http://u@h/"},
        {"http://:p@h/", "http://:p@h/"},
        {"http://a b:c@d@h/", "http://a%20b:c%40d@h/"},
        // IPv4 in every number form.
        {"http://127.1/", "http://127.0.0.1/"},
        {"http://0x7f.1/", "http://127.0.0.1/"},
        {"http://0177.0.0.1/", "http://127.0.0.1/"},
        {"http://2130706433/", "http://127.0.0.1/"},
        {"http://0x/", "http://0.0.0.0/"},
        {"http://1.2.3.4./", "http://1.2.3.4/"},
        {"http://１２７.０.０.１/", "http://127.0.0.1/"},
        {"http://1.2.3.4../", "http://1.2.3.4../"},
        {"http://1.2.3.a/", "http://1.2.3.a/"},
        // IPv6 compressed, hex lower-cased, embedded IPv4 rewritten.
        {"http://[::ffff:192.168.1.2]:11434/", "http://[::ffff:c0a8:102]:11434/"},
        {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
        {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
        {"http://[1:0:2:0:3:0:4:0]/", "http://[1:0:2:0:3:0:4:0]/"},
        {"http://[FFFF::A]/", "http://[ffff::a]/"},
        {"http://[::]/", "http://[::]/"},
        // International domain names.
        {"http://BÜCHER.de/", "http://xn--bcher-kva.de/"},
        {"http://faß.de/", "http://xn--fa-hia.de/"},
        {"http://ｅｘａｍｐｌｅ.com/", "http://example.com/"},
        {"http://%41.com/", "http://a.com/"},
        {"http://a_b--c/", "http://a_b--c/"},
        // Non-special schemes keep their host and path as written.
        {"foo://0x7F.1/./a", "foo://0x7F.1/a"},
        {"foo://[::1]:80", "foo://[::1]:80"},
        {"foo://", "foo://"},
        {"foo:/.//p", "foo:/.//p"},
        // ".." above the root keeps the root's empty segment, as for special schemes.
        {"foo:/..", "foo:/"},
        {"foo://h/..", "foo://h/"},
        {"foo://h/../..?q", "foo://h/?q"},
        {"mailto:Someone@Example.com", "mailto:Someone@Example.com"},
        {"localhost:11434", "localhost:11434"},
        {"javascript:a\x7f b", "javascript:a%7F b"},
        // File URLs.
        {"file:x", "file:///x"},
        {"file://localhost/x", "file:///x"},
        {"FILE://Host/x", "file://host/x"},
        {"file://C:/x", "file:///C:/x"},
        {"file:c|\\a\\..\\..", "file:///c:/"},
        {"file:h:80/..", "file:///"},
    };
    for (const auto& c : cases) {
        const auto url = parse_url(c.input);
        // Has to be an ASSERT, because the lines after it dereference the result. The message is
        // built only on failure, which is when error() may be read.
        ASSERT_TRUE(url.has_value()) << c.input << ": " << url.error();
        EXPECT_EQ(url->text(), c.expected) << c.input;
        // Serialising is stable: the output parses back to itself.
        const auto again = parse_url(url->text());
        ASSERT_TRUE(again.has_value()) << c.expected;
        // Compared with the table and not with the first result, so both passes are tied to the
        // same text.
        EXPECT_EQ(again->text(), c.expected);
    }
}

// The texts are written out here, so changing the wording of a failure constant breaks this test.
TEST(ParseUrl, RefusesWithTheParsersOwnTexts) {
    // The row shows which check speaks first. 4294967296 is 2^32, one past the largest
    // single-number IPv4 address. "%C2%AD" is a soft hyphen, which maps to nothing and leaves an
    // empty host. "09" fails as octal. A file URL has no port, so the colon in "h:80" counts as a
    // domain character. The joiner literal is split before "b" because b is a hex digit and would
    // otherwise be taken into the escape.
    const Case cases[] = {
        {"", "relative URL without a base"},
        {"   ", "relative URL without a base"},
        {"192.168.1.20:11434", "relative URL without a base"},
        {"/v1", "relative URL without a base"},
        {"1http://h/", "relative URL without a base"},
        {"http", "relative URL without a base"},
        {"http://", "empty host"},
        {"http:///", "empty host"},
        {"http://u@/", "empty host"},
        {"http://:80/", "empty host"},
        {"http://%C2%AD/", "empty host"},
        {"http://h:99999/", "invalid port number"},
        {"http://h:65536/", "invalid port number"},
        {"http://h:8a/", "invalid port number"},
        {"foo://h:-1/", "invalid port number"},
        {"http://1.2.3.256/", "invalid IPv4 address"},
        {"http://1.2.3.4.5/", "invalid IPv4 address"},
        {"http://1..2/", "invalid IPv4 address"},
        {"http://09.1/", "invalid IPv4 address"},
        {"http://4294967296/", "invalid IPv4 address"},
        {"http://a.0x100000000/", "invalid IPv4 address"},
        {"http://[::1/", "invalid IPv6 address"},
        {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
        {"http://[1::2::3]/", "invalid IPv6 address"},
        {"http://[::ffff:1.2.3]/", "invalid IPv6 address"},
        {"http://[::1.2.3.04]/", "invalid IPv6 address"},
        {"http://[12345::]/", "invalid IPv6 address"},
        {"http://[:1]/", "invalid IPv6 address"},
        {"foo://[x]/", "invalid IPv6 address"},
        {"http://xn--/", "invalid international domain name"},
        {"http://a\xE2\x80\x8D""b/", "invalid international domain name"},  // a joiner out of context
        {"http://\xFF/", "invalid international domain name"},
        {"http://a b/", "invalid domain character"},
        {"http://a%20b/", "invalid domain character"},
        {"http://a^b/", "invalid domain character"},
        {"http://a%25b/", "invalid domain character"},
        {"foo://a b/", "invalid domain character"},
        {"file://h:80/", "invalid domain character"},
    };
    for (const auto& c : cases) {
        const auto url = parse_url(c.input);
        // The reverse of the test above: a value here is the failure, and only then does the
        // message read text().
        ASSERT_FALSE(url.has_value()) << c.input << " gave " << url->text();
        EXPECT_EQ(url.error(), c.expected) << c.input;
    }
}

TEST(ParseUrl, ExposesEachComponent) {
    // One input that fills all the components, each of which needs some normalising or has to be
    // left alone.
    const auto url = parse_url("HTTPS://us%65r:p%3Ass@[::1]:8443/a/../b?x=1#top");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme, "https");
    // Escapes in credentials are kept and not decoded. Decoding "%3A" would put a colon in the
    // password, which is encoded again when written out.
    EXPECT_EQ(url->username, "us%65r");
    EXPECT_EQ(url->password, "p%3Ass");
    EXPECT_EQ(url->host_kind, Url::HostKind::Ipv6);
    EXPECT_EQ(url->host, "[::1]");
    // The extra parentheses keep the preprocessor from splitting the macro's arguments at the
    // commas inside the braces.
    EXPECT_EQ(url->ipv6, (Ipv6Address{{0, 0, 0, 0, 0, 0, 0, 1}}));
    EXPECT_EQ(url->port, 8443);
    EXPECT_EQ(url->path, "/b");
    EXPECT_EQ(url->query, "x=1");
    EXPECT_EQ(url->fragment, "top");

    // The delimiters are there with nothing after them, so both components are empty text.
    const auto bare = parse_url("http://h/?#");
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(bare->query, "");
    EXPECT_EQ(bare->fragment, "");

    struct KindCase {
        const char* input;
        Url::HostKind kind;
    };
    const KindCase kinds[] = {
        {"http://10.0.0.1/", Url::HostKind::Ipv4}, {"http://h/", Url::HostKind::Domain},
        {"foo://h/", Url::HostKind::Opaque},       {"foo:///x", Url::HostKind::Empty},
        {"file:///x", Url::HostKind::Empty},       {"foo:/x", Url::HostKind::None},
        {"localhost:11434", Url::HostKind::None},
    };
    for (const auto& k : kinds) EXPECT_EQ(parse_url(k.input)->host_kind, k.kind) << k.input;
    // 0x0a is 10 and fills the first byte; the final 1 fills the other three, giving 10.0.0.1.
    EXPECT_EQ(parse_url("http://0x0a.1/")->ipv4, Ipv4Address{0x0A000001});
    // Everything after the scheme "localhost:" is an opaque path, as no slash follows the colon.
    EXPECT_TRUE(parse_url("localhost:11434")->opaque_path);
}

TEST(ParseUrl, OriginUsesTheSchemesDefaultPort) {
    const auto origin = [](const char* text) { return parse_url(text)->origin(); };
    // The URL names no port, so 80 comes from the scheme.
    EXPECT_EQ(origin("http://h/v1"), (UrlOrigin{"http", "h", 80}));
    // An explicit default port, the case of the host and the path make no difference to the
    // origin.
    EXPECT_EQ(origin("http://h:80/"), origin("http://H/other"));
    EXPECT_EQ(origin("https://[::1]:8443/"), (UrlOrigin{"https", "[::1]", 8443}));
    EXPECT_NE(origin("http://h/"), origin("https://h/"));
    // Same scheme and host, so the port alone has to tell these apart.
    EXPECT_NE(origin("http://h/"), origin("http://h:8080/"));
    // A blob URL takes its origin from the URL inside its path, here with the default port of
    // https.
    EXPECT_EQ(origin("blob:https://h/uuid"), (UrlOrigin{"https", "h", 443}));
    // File URLs and unknown schemes have no origin to compare, so the result is empty even when
    // there is a host.
    EXPECT_EQ(origin("file:///x"), std::nullopt);
    EXPECT_EQ(origin("foo://h/"), std::nullopt);
}

}  // namespace
}  // namespace tavlen::core
