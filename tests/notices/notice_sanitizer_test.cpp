// The notice sanitizer's steps case by case, then what reaches the renderer for the inputs the
// steps alone let through.

#include "app/support/notice_sanitizer.h"
#include "app/support/rich_content_allow_list.h"
#include "app/support/rich_content_type.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char* name;
    const char* input;
    const char* output;
};

class SanitizerSteps : public ::testing::TestWithParam<Case> { };

TEST_P(SanitizerSteps, GiveTheExpectedText)
{
    const Case c = GetParam();
    EXPECT_EQ(NoticeSanitizer::sanitizeNoticeText(QString::fromUtf8(c.input)).toStdString(), std::string(c.output));
}

const Case kSteps[] = {
    { "empty", "", "" },
    { "plain", "Nothing to see here", "Nothing to see here" },
    { "script_upper_case", "<SCRIPT type=\"x\">alert(1)</SCRIPT>after", "after" },
    { "script_unclosed", "<script src=x>tail", "tail" },
    { "script_stray_close", "a</script >b", "ab" },
    { "iframe_element", "<iframe src=\"https://x\">inner</iframe>ok", "ok" },
    { "lone_input", "<input type=text>ok", "ok" },
    { "embed_inside_iframe_name", "<ifr<embed>ame src=x>bad</iframe>ok", "ok" },
    { "nested_forms", "<form>a<form>b</form>c</form>d", "c</form>d" },
    { "event_handler_on_element", "<b onclick=\"x()\">hi</b>", "<b>hi</b>" },
    { "event_handler_in_text", "say onion=1 now", "say now" },
    { "anchor_single_quoted", "<a href='https://x.velmora.app/p' target=\"_blank\">go</a>", "<a href=\"https://x.velmora.app/p\">go</a>" },
    { "anchor_ftp", "<a href=\"ftp://x.velmora.app\">f</a>", "f" },
    { "anchor_without_href", "<a name=\"n\">n</a>", "n" },
    { "anchor_relative", "<a href=\"/plans\">r</a>", "<a href=\"/plans\">r</a>" },
    { "anchor_mailto", "<a href=\"mailto:help@velmora.app\">m</a>", "<a href=\"mailto:help@velmora.app\">m</a>" },
    { "anchor_tab_in_scheme", "<a href=\"java\tscript:alert(1)\">t</a>", "t" },
    { "image_http_allowed_host", "<img src=\"http://cdn.velmora.app/a.png\">", "[image: host-not-allowed]" },
    { "image_other_host", "<img src=\"https://evil.example/a.png\">", "[image: host-not-allowed]" },
    { "image_suffix_is_not_a_host", "<img src=\"https://notvelmora.app/a.png\">", "[image: host-not-allowed]" },
    { "image_without_src", "<img alt=\"x\">", "" },
    { "image_allowed", "<img src=\"https://cdn.velmora.app/a.png\" width=3>", "<img src=\"https://cdn.velmora.app/a.png\">" },
    { "image_bare_domain", "<img src='https://velmora.io/a.png'/>", "<img src=\"https://velmora.io/a.png\">" },
    { "markdown_javascript_link", "[x](javascript:alert(1))", "x" },
    { "markdown_safe_links", "[x](/rel) and [y](https://a.example)", "[x](/rel) and [y](https://a.example)" },
    { "markdown_image_http", "![i](http://cdn.velmora.app/a.png)", "[image: host-not-allowed]" },
    { "markdown_image_allowed", "![i](https://cdn.velmora.app/a.png \"t\")", "![i](https://cdn.velmora.app/a.png \"t\")" },
    // Judged after character references are decoded, as a renderer reads the target.
    { "anchor_encoded_colon", "<a href=\"javascript&#58;alert(1)\">x</a>", "x" },
    { "anchor_named_colon", "<a href=\"javascript&colon;alert(1)\">x</a>", "x" },
    { "markdown_encoded_colon", "[x](javascript&#x3A;alert(1))", "x" },
    // A quote in a target stays inside the attribute.
    { "anchor_quote_reinjection", "<a href='x\"/onclick=\"alert(1)'>y</a>", "<a href=\"x&quot;/onclick=&quot;alert(1)\">y</a>" },
};

INSTANTIATE_TEST_SUITE_P(
    Notices, SanitizerSteps, ::testing::ValuesIn(kSteps), [](const auto& info) { return std::string(info.param.name); });

// Sanitized, detected and rebuilt from the allow-list: exactly what the renderer is given.
QString rendererInput(const QString& raw)
{
    const QString clean = NoticeSanitizer::sanitizeNoticeText(raw);
    switch (detectRichContentType(clean)) {
    case RichContentType::html:
        return RichContentAllowList::html(clean);
    case RichContentType::markdown:
        return RichContentAllowList::markdown(clean);
    case RichContentType::plainText:
        break;
    }
    return clean;
}

class RendererInput : public ::testing::TestWithParam<Case> { };

TEST_P(RendererInput, IsBuiltFromTheAllowList)
{
    const Case c = GetParam();
    EXPECT_EQ(rendererInput(QString::fromUtf8(c.input)).toStdString(), std::string(c.output));
}

const Case kRendered[] = {
    { "unclosed_javascript_anchor", "<a href=\"javascript:alert(1)\">click", "<a>click" },
    { "reinjected_attribute", "<a href='x\"/onclick=\"alert(1)'>y</a>", "<a href=\"x&quot;/onclick=&quot;alert(1)\">y</a>" },
    { "svg_onload", "<svg/onload=alert(1)><p>t</p>", "<p>t</p>" },
    { "style_url", "<p style=\"background:url(https://evil.example/t.png)\">t</p>", "<p>t</p>" },
    { "video_poster_and_source_srcset",
        "<p>v</p><video poster=\"https://evil.example/p.png\"><source srcset=\"https://evil.example/s.png\"></video>", "<p>v</p>" },
    { "unclosed_image_tag_text", "<p>a</p><img src=\"https://evil.example/x.png\"", "<p>a</p>&lt;img src=\"https://evil.example/x.png\"" },
    { "entity_anchor_left_unclosed", "<p><a href=\"javascript&#58;alert(1)\">x</p>", "<p><a>x</p>" },
    { "kept_attributes_only", "<td colspan=\"2\" class=\"c\" onmouseover=x>c</td>", "<td colspan=\"2\">c</td>" },
    { "markdown_reference_definition", "**Read** [this][r]\n\n[r]: javascript:alert(1)\n", "**Read** [this][r]\n\n\n" },
    { "markdown_safe_reference_kept", "**Read** [this][r]\n\n[r]: https://velmora.app/x\n",
        "**Read** [this][r]\n\n[r]: https://velmora.app/x\n" },
    { "markdown_javascript_autolink", "**see** <javascript:alert(1)>", "**see** javascript:alert(1)" },
    { "markdown_safe_autolinks", "**see** <https://velmora.app> or <help@velmora.app>",
        "**see** <https://velmora.app> or <help@velmora.app>" },
    { "markdown_raw_html", "**x** <img src=\"https://evil.example/a.png\" onerror=\"y()\">", "**x** [image: host-not-allowed]" },
    { "markdown_unknown_tag", "**x** <svg><circle/></svg>", "**x** " },
};

INSTANTIATE_TEST_SUITE_P(
    Notices, RendererInput, ::testing::ValuesIn(kRendered), [](const auto& info) { return std::string(info.param.name); });

TEST(LinkScheme, IsReadAfterControlCharactersAndLeadingBlanks)
{
    EXPECT_EQ(NoticeSanitizer::linkScheme(QStringLiteral("  HTTPS://x")), QStringLiteral("https"));
    EXPECT_EQ(NoticeSanitizer::linkScheme(QStringLiteral("ja\nva\x01script:x")), QStringLiteral("javascript"));
    EXPECT_EQ(NoticeSanitizer::linkScheme(QStringLiteral(":x")), std::nullopt);
    EXPECT_EQ(NoticeSanitizer::linkScheme(QStringLiteral("/a:b")), std::nullopt);
    EXPECT_EQ(NoticeSanitizer::linkScheme(QStringLiteral("#top")), std::nullopt);
    EXPECT_TRUE(NoticeSanitizer::isSafeLinkTarget(QStringLiteral("#top")));
    EXPECT_FALSE(NoticeSanitizer::isSafeLinkTarget(QStringLiteral("data:text/html,x")));
    EXPECT_FALSE(NoticeSanitizer::isSafeLinkTarget(QStringLiteral("&#106;avascript:x")));
}

TEST(AllowedImageHosts, AreFourSuffixesThenTheSameDomainsBare)
{
    const QStringList& hosts = NoticeSanitizer::allowedImageHosts();
    ASSERT_EQ(hosts.size(), 8);
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(hosts[i].startsWith(QLatin1Char('.')));
        EXPECT_EQ(hosts[i].mid(1), hosts[i + 4]);
    }
    EXPECT_TRUE(NoticeSanitizer::isAllowedImageUrl(QStringLiteral("https://A.B.Velmora.app/x.png")));
    EXPECT_FALSE(NoticeSanitizer::isAllowedImageUrl(QStringLiteral("https:///x.png")));
    EXPECT_FALSE(NoticeSanitizer::isAllowedImageUrl(QStringLiteral("https://velmora.app.evil.example/x.png")));
}

} // namespace
