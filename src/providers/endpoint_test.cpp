/*
 * Runs literal URLs, hosts, keys and enumeration texts through the endpoint functions and compares
 * the results with spelled-out values. Many of the address cases come in pairs, one just inside a
 * range and one just outside it. Refusals are compared as whole messages, so new wording in the
 * validation or in the URL parser needs a change here too. No name is resolved and no connection
 * is opened, so the host names need not exist.
 */
#include "providers/endpoint.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavlen::providers {
namespace {

// Parses directly instead of through validate_base_url, so that URLs it would refuse, such as
// "foo:bar", can be classified too. The function returns a value, which rules out ASSERT_TRUE; a
// failed parse is recorded and Public is returned just to let the test go on.
ProviderScope scope_of(const std::string& url_text) {
    const auto url = core::parse_url(url_text);
    EXPECT_TRUE(url.has_value()) << url_text;
    return url ? classify_host_scope(*url) : ProviderScope::Public;
}

TEST(ValidateBaseUrl, NormalisesWhatTheUserTyped) {
    struct Case {
        std::string input;
        std::string expected;
        ProviderScope scope;
    };
    const Case cases[] = {
        {" HTTP://LocalHost:11434/ ", "http://localhost:11434/", ProviderScope::Loopback},
        {"\u00A0\thttp://h/\u2003\n", "http://h/", ProviderScope::Private},  // Unicode white space, not only ASCII
        {"http://127.0.0.1:80/v1/", "http://127.0.0.1/v1", ProviderScope::Loopback},
        {"http://127.0.0.1:8080//", "http://127.0.0.1:8080/", ProviderScope::Loopback},
        {"http://127.0.0.1:11434/", "http://127.0.0.1:11434/", ProviderScope::Loopback},
        {"http://192.168.1.20:8080/v1/", "http://192.168.1.20:8080/v1", ProviderScope::Private},
        {"http://h/v1//api///", "http://h/v1//api", ProviderScope::Private},
        {"https://192.168.1.20:443", "https://192.168.1.20/", ProviderScope::Private},
        {"http:192.168.1.20:11434", "http://192.168.1.20:11434/", ProviderScope::Private},
        {"http://127.1/", "http://127.0.0.1/", ProviderScope::Loopback},
        {"http://0x7f.1/", "http://127.0.0.1/", ProviderScope::Loopback},
        {"http://@h/", "http://h/", ProviderScope::Private},
        {"http://:@h/", "http://h/", ProviderScope::Private},
        {"http://[::ffff:192.168.1.2]:11434/", "http://[::ffff:c0a8:102]:11434/", ProviderScope::Private},
        {"https://api.example.com/v1", "https://api.example.com/v1", ProviderScope::Public},
    };
    for (const auto& c : cases) {
        const auto url = validate_base_url(c.input);
        // Stops the test on a refusal, because the lines below read the URL out of the result.
        ASSERT_TRUE(url.has_value()) << c.input << ": " << describe_provider_error(url.error());
        EXPECT_EQ(url->text(), c.expected) << c.input;
        // The scope comes from the normalised URL, not from the typed text. The mapped address is
        // spelled [::ffff:c0a8:102] by then and still has to count as 192.168.1.2.
        EXPECT_EQ(classify_host_scope(*url), c.scope) << c.input;
    }
}

// The reasons come from two places: the parser, for text it cannot read as a URL, and
// validate_base_url, for a URL that parses but does not suit a model server.
TEST(ValidateBaseUrl, RefusesWithWhatToChange) {
    struct Case {
        std::string input;
        std::string message;
    };
    const Case cases[] = {
        {"localhost:11434", "invalid endpoint URL: use http:// or https://"},
        {"ftp://h/", "invalid endpoint URL: use http:// or https://"},
        {"file:///models", "invalid endpoint URL: use http:// or https://"},
        {"192.168.1.20:11434", "invalid endpoint URL: relative URL without a base"},
        {"", "invalid endpoint URL: relative URL without a base"},
        {"   ", "invalid endpoint URL: relative URL without a base"},
        {"http://", "invalid endpoint URL: empty host"},
        {"http://h:99999/", "invalid endpoint URL: invalid port number"},
        {"http://1.2.3.256/", "invalid endpoint URL: invalid IPv4 address"},
        {"http://[::1/", "invalid endpoint URL: invalid IPv6 address"},
        {"http://a b/", "invalid endpoint URL: invalid domain character"},
        {"http://xn--/", "invalid endpoint URL: invalid international domain name"},
        {"http://u@h/", "invalid endpoint URL: put credentials in the API key field, not the URL"},
        {"http://u:p@h/", "invalid endpoint URL: put credentials in the API key field, not the URL"},
        {"http://:p@h/", "invalid endpoint URL: put credentials in the API key field, not the URL"},
        {"http://h/v1?", "invalid endpoint URL: remove the ?query or #fragment"},
        {"http://h/v1#", "invalid endpoint URL: remove the ?query or #fragment"},
        {"http://h/v1?key=1", "invalid endpoint URL: remove the ?query or #fragment"},
        // The first failing check decides: the scheme comes before the credentials and the query.
        {"ftp://u@h/?x", "invalid endpoint URL: use http:// or https://"},
        {"http://u@h/?x", "invalid endpoint URL: put credentials in the API key field, not the URL"},
    };
    for (const auto& c : cases) {
        const auto url = validate_base_url(c.input);
        // The message reads url->text() only when the assertion fails, which is exactly when url
        // holds a value.
        ASSERT_FALSE(url.has_value()) << c.input << " gave " << url->text();
        EXPECT_EQ(url.error().kind, ProviderError::Kind::InvalidUrl) << c.input;
        EXPECT_EQ(describe_provider_error(url.error()), c.message) << c.input;
    }
}

// For names, a suffix counts only as whole labels after a dot. "ts.net" and "notts.net" are
// therefore Public, and "mylocal" is Private for having no dot, not for its ending.
// "localhost.localdomain" is Public because localhost is not its last label.
TEST(ClassifyHostScope, ByAddressAndName) {
    struct Case {
        std::string host;
        ProviderScope scope;
    };
    // The second octet decides at the edges: 100.64 to 100.127 is Tailscale, and 172.16 to 172.31
    // is Private. In IPv6, febf is the last first piece of the link-local range and fec0 lies
    // beyond it. [fd7a:115c:a1e1::5] misses the tailnet prefix in its third piece and falls back
    // to Private.
    const Case cases[] = {
        {"100.64.0.1", ProviderScope::Tailscale},
        {"100.127.255.255", ProviderScope::Tailscale},
        {"100.63.0.1", ProviderScope::Public},
        {"100.128.0.1", ProviderScope::Public},
        {"172.15.0.1", ProviderScope::Public},
        {"172.32.0.1", ProviderScope::Public},
        {"0.0.0.0", ProviderScope::Public},
        {"8.8.8.8", ProviderScope::Public},
        {"172.31.0.1", ProviderScope::Private},
        {"172.16.0.1", ProviderScope::Private},
        {"10.1.2.3", ProviderScope::Private},
        {"169.254.3.4", ProviderScope::Private},
        {"127.255.0.9", ProviderScope::Loopback},
        {"[::1]", ProviderScope::Loopback},
        {"[::ffff:127.0.0.1]", ProviderScope::Loopback},
        {"[::ffff:192.168.1.2]", ProviderScope::Private},
        {"[::ffff:100.64.0.1]", ProviderScope::Tailscale},
        {"[fd00::1]", ProviderScope::Private},
        {"[fc00::1]", ProviderScope::Private},
        {"[fe80::1]", ProviderScope::Private},
        {"[febf::1]", ProviderScope::Private},
        {"[fd7a:115c:a1e0::5]", ProviderScope::Tailscale},
        {"[fd7a:115c:a1e1::5]", ProviderScope::Private},
        {"[fec0::1]", ProviderScope::Public},
        {"[::]", ProviderScope::Public},
        {"[::2]", ProviderScope::Public},
        {"[2001:db8::1]", ProviderScope::Public},
        {"localhost.", ProviderScope::Loopback},
        {"api.localhost", ProviderScope::Loopback},
        {"mybox", ProviderScope::Private},
        {"mybox.", ProviderScope::Private},
        {"nas.local", ProviderScope::Private},
        {"printer.lan", ProviderScope::Private},
        {"nas.home.arpa", ProviderScope::Private},
        {"box.tail1234.ts.net", ProviderScope::Tailscale},
        {"BOX.Tail1234.TS.NET.", ProviderScope::Tailscale},
        {"ts.net", ProviderScope::Public},
        {"notts.net", ProviderScope::Public},
        {"localhost.localdomain", ProviderScope::Public},
        {"mylocal", ProviderScope::Private},
        {"example.com", ProviderScope::Public},
    };
    // The host is pasted into a URL as it stands, so the IPv6 cases bring their own brackets.
    for (const auto& c : cases) EXPECT_EQ(scope_of("http://" + c.host + "/"), c.scope) << c.host;

    // Hosts that are only dots leave no name: treated as the local network.
    EXPECT_EQ(scope_of("http://.../"), ProviderScope::Private);
    // URLs without a host have no place on any network.
    EXPECT_EQ(scope_of("foo:bar"), ProviderScope::Public);
}

TEST(ClassifyIpScope, TheMagicDnsSuffixIsTailscales) {
    // The constant has no leading dot, because ends_with_label looks for the dot itself.
    EXPECT_EQ(kMagicDnsSuffix, "ts.net");
    EXPECT_EQ(classify_ip_scope(core::Ipv4Address{0x64400001}), ProviderScope::Tailscale);
    EXPECT_EQ(classify_ip_scope(core::Ipv6Address{{0xfd7a, 0x115c, 0xa1e0, 0, 0, 0, 0, 1}}), ProviderScope::Tailscale);
}

TEST(MakeEndpoint, KeepsTheKeyAsGivenAndNeverEmpty) {
    const auto none = make_endpoint(ProviderKind::Ollama, "http://localhost:11434", std::nullopt);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->api_key, std::nullopt);
    EXPECT_EQ(none->kind, ProviderKind::Ollama);
    EXPECT_EQ(none->base_url.text(), "http://localhost:11434/");

    // An empty string has to come back as no key, so that code using the endpoint needs to ask
    // only whether a key is there.
    const auto empty = make_endpoint(ProviderKind::OpenAiCompatible, "http://h/v1/", std::string());
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->api_key, std::nullopt);
    EXPECT_EQ(empty->base_url.text(), "http://h/v1");

    // Blanks are not an empty key. The URL is trimmed but the key is not, here or in the padded
    // case below, since trimming would change what the user entered.
    const auto blanks = make_endpoint(ProviderKind::OpenAiCompatible, "http://h/", std::string("  "));
    ASSERT_TRUE(blanks.has_value());
    EXPECT_EQ(blanks->api_key, "  ");

    const auto padded = make_endpoint(ProviderKind::OpenAiCompatible, "http://h/", std::string(" sk-1 \n"));
    ASSERT_TRUE(padded.has_value());
    EXPECT_EQ(padded->api_key, " sk-1 \n");

    // A refusal says what is wrong with the URL and nothing of the key, even when the URL holds it too.
    const std::string key = "sk-secret-7f3a";
    // The first URL fails on its scheme and the second on its credentials. The second has the key
    // as its password, so a message that quoted the URL would give it away.
    const std::pair<const char*, const char*> refusals[] = {
        {"ftp://h/", "invalid endpoint URL: use http:// or https://"},
        {"http://u:sk-secret-7f3a@h/", "invalid endpoint URL: put credentials in the API key field, not the URL"},
    };
    for (const auto& [url, expected] : refusals) {
        const auto refused = make_endpoint(ProviderKind::OpenAiCompatible, url, key);
        ASSERT_FALSE(refused.has_value()) << url;
        const auto message = describe_provider_error(refused.error());
        EXPECT_EQ(message, expected);
        // The exact comparison already covers this. The two searches state the rule that has to
        // hold even if the expected wording is changed.
        EXPECT_EQ(message.find("sk-"), std::string::npos);
        EXPECT_EQ(message.find("secret"), std::string::npos);
    }
}

TEST(ProviderEnumTexts, RoundTripAndRefuseOthers) {
    // A round trip would also succeed with the two names swapped, so the literal texts below pin
    // which name belongs to which kind.
    for (const auto kind : {ProviderKind::OpenAiCompatible, ProviderKind::Ollama})
        EXPECT_EQ(parse_provider_kind(provider_kind_text(kind)), kind);
    EXPECT_EQ(provider_kind_text(ProviderKind::OpenAiCompatible), "open_ai_compatible");
    EXPECT_EQ(provider_kind_text(ProviderKind::Ollama), "ollama");
    // Texts are matched exactly, so one capital letter is enough for a refusal.
    EXPECT_EQ(parse_provider_kind("Ollama"), std::nullopt);
    EXPECT_EQ(parse_provider_kind("openai"), std::nullopt);

    // These spellings are stored in columns, so changing one would leave records written earlier
    // with a text that no longer parses.
    const std::pair<ProviderScope, const char*> scopes[] = {{ProviderScope::Loopback, "loopback"},
                                                            {ProviderScope::Private, "private"},
                                                            {ProviderScope::Tailscale, "tailscale"},
                                                            {ProviderScope::Public, "public"}};
    for (const auto& [scope, text] : scopes) {
        EXPECT_EQ(provider_scope_text(scope), text);
        EXPECT_EQ(parse_provider_scope(text), scope);
    }
    // "lan" is a host suffix that leads to Private, not the text of a scope.
    EXPECT_EQ(parse_provider_scope("lan"), std::nullopt);
}

}  // namespace
}  // namespace tavlen::providers
