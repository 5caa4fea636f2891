/*
 * Pins down how the airport configuration is read from JSON and written back: which defaults fill
 * absent members, which wrong types are tolerated and which throw, and which keys are written in
 * what order. The reading tests feed small documents to fromJson, some of them to the feature and
 * branding parts alone. The last test goes the other way, from a struct through toJson and back
 * again.
 */
#include "app/api/airport_config.h"
#include "app/api/api_errors.h"

#include <gtest/gtest.h>

namespace {

// Lists the keys in the order the object yields them, so the comparisons below check the order of
// writing as well as the set of keys.
QStringList keysOf(const Json& j)
{
    QStringList keys;
    for (auto it = j.begin(); it != j.end(); ++it)
        keys.append(toQString(it.key()));
    return keys;
}

TEST(AirportConfigTest, AbsentMembersReadAsTheirDefaults)
{
    // Only the identity is given, under its newer names service_id and service_name; everything
    // checked after the first two lines is a default.
    const AirportConfig c = AirportConfig::fromJson(Json { { "service_id", "AIRPORT_X" }, { "service_name", "X" } });
    EXPECT_EQ(c.airportId, QStringLiteral("AIRPORT_X"));
    EXPECT_EQ(c.airportName, QStringLiteral("X"));
    EXPECT_EQ(c.panelType, QStringLiteral("sspanel"));
    // Unlike the members with a default value, an absent invite domain stays unset, and so does
    // the announcement below.
    EXPECT_FALSE(c.inviteDomain.has_value());
    EXPECT_TRUE(c.features.enableRegister);
    EXPECT_TRUE(c.features.enablePayment);
    EXPECT_TRUE(c.features.enableInvite);
    EXPECT_EQ(c.features.maxDevices, 3);
    EXPECT_EQ(c.features.latencyMultiplier, 1.0);
    EXPECT_TRUE(c.features.enableCheckin);
    EXPECT_FALSE(c.features.enableTransfer);
    EXPECT_FALSE(c.features.csEnabled);
    EXPECT_EQ(c.branding.appName, QStringLiteral("App"));
    EXPECT_EQ(c.branding.primaryColor, QStringLiteral("#5B59C9"));
    EXPECT_EQ(c.branding.themeVersion, 1);
    EXPECT_EQ(c.branding.buttonStyle, QStringLiteral("default"));
    EXPECT_EQ(c.subscription.updateInterval, 3600);
    EXPECT_EQ(c.subscription.formats, (QStringList { QStringLiteral("clash"), QStringLiteral("v2ray") }));
    EXPECT_TRUE(c.subscription.autoUpdate);
    EXPECT_FALSE(c.announcement.has_value());
    // airport_id / panel_url are the older names.
    EXPECT_EQ(
        AirportConfig::fromJson(Json { { "airport_id", "A" }, { "panel_url", "https://p" } }).inviteDomain, QStringLiteral("https://p"));
}

TEST(AirportConfigTest, LatencyMultiplierIsReadLeniently)
{
    // A number, or a string that parses as one after trimming, is taken if it is above zero: " 4 "
    // gives 4.0. Zero, negatives, text, null and a boolean all fall back to 1.0 without an error.
    const std::pair<Json, double> cases[] = { { "0", 1.0 }, { "-1", 1.0 }, { "abc", 1.0 }, { "2.5", 2.5 }, { " 4 ", 4.0 }, { 3, 3.0 },
        { -2.0, 1.0 }, { Json(), 1.0 }, { true, 1.0 } };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(compactJsonStd(value));
        const Json features { { "latency_multiplier", value } };
        EXPECT_EQ(AirportFeatures::fromJson(&features).latencyMultiplier, expected);
    }
}

TEST(AirportConfigTest, AValueOfTheWrongTypeFailsTheRead)
{
    // One fault in each document: a list where an object belongs, a string for a list, a number
    // inside a list of strings, the string "true" for a boolean, 2.5 for a whole number, a number
    // for a string, a string for the announcement, and a list as the whole document. Nothing is
    // coerced or replaced by a default.
    const Json cases[] = { Json { { "features", Json::array() } }, Json { { "dns_list", "1.1.1.1" } }, Json { { "dns_list", { 1 } } },
        Json { { "features", { { "enable_register", "true" } } } }, Json { { "features", { { "max_devices", 2.5 } } } },
        Json { { "branding", { { "app_name", 5 } } } }, Json { { "announcement", "notice" } }, Json::array() };
    for (const Json& c : cases) {
        SCOPED_TRACE(compactJsonStd(c));
        EXPECT_THROW(AirportConfig::fromJson(c), ApiFormatError);
    }
    // theme_version and recaptcha_site_key take whatever is there.
    const Json branding { { "theme_version", "two" } };
    // Text that is no number falls back to the default version 1, while the numeric key below is
    // turned into the string "42".
    EXPECT_EQ(AirportBranding::fromJson(&branding).themeVersion, 1);
    const Json features { { "recaptcha_site_key", 42 } };
    EXPECT_EQ(AirportFeatures::fromJson(&features).recaptchaSiteKey, QStringLiteral("42"));
}

TEST(AirportConfigTest, WritingLeavesUnsetMembersOut)
{
    AirportConfig c;
    c.airportId = QStringLiteral("A");
    Json j = c.toJson();
    // airport_name is written though it was never set, so an empty string does not count as unset;
    // the optional members and the empty DNS list are what is left out.
    EXPECT_EQ(keysOf(j),
        (QStringList { QStringLiteral("airport_id"), QStringLiteral("airport_name"), QStringLiteral("panel_type"),
            QStringLiteral("features"), QStringLiteral("branding"), QStringLiteral("subscription") }));
    EXPECT_EQ(keysOf(j["branding"]),
        (QStringList { QStringLiteral("app_name"), QStringLiteral("theme_version"), QStringLiteral("primary_color"),
            QStringLiteral("button_style"), QStringLiteral("home_layout") }));
    EXPECT_EQ(keysOf(j["features"]).size(), 11);
    // Leaving the key out loses nothing, because an absent dns_list reads back as an empty one.
    EXPECT_TRUE(AirportConfig::fromJson(j).dnsList.isEmpty());

    c.dnsList = { QStringLiteral("1.1.1.1") };
    c.inviteDomain = QStringLiteral("https://invite.test");
    c.branding.colors.insert(QStringLiteral("accent_color"), QStringLiteral("#000000"));
    c.branding.links.insert(QStringLiteral("support_url"), QStringLiteral("https://s.test"));
    // The third member is left unset on purpose: the key check below expects four keys for the
    // five values.
    c.announcement = AirportNotice { 7, QStringLiteral("hello"), std::nullopt, 9, true };
    c.providerApiSelection = Json { { "decision", "use_v3" } };
    j = c.toJson();
    // The optional members are written at fixed places among the others, not appended:
    // invite_domain and dns_list come before features. The contract is still unset and so has no
    // key.
    EXPECT_EQ(keysOf(j),
        (QStringList { QStringLiteral("airport_id"), QStringLiteral("airport_name"), QStringLiteral("panel_type"),
            QStringLiteral("invite_domain"), QStringLiteral("dns_list"), QStringLiteral("features"), QStringLiteral("branding"),
            QStringLiteral("subscription"), QStringLiteral("announcement"), QStringLiteral("provider_api_selection") }));
    EXPECT_EQ(keysOf(j["announcement"]),
        (QStringList { QStringLiteral("id"), QStringLiteral("content"), QStringLiteral("updated_at"), QStringLiteral("important") }));
    const AirportConfig back = AirportConfig::fromJson(j);
    // Colours and links live in maps of their own but share the branding object in JSON, so
    // reading has to sort each key back into the right map.
    EXPECT_EQ(back.branding.colors.value(QStringLiteral("accent_color")), QStringLiteral("#000000"));
    EXPECT_EQ(back.branding.links.value(QStringLiteral("support_url")), QStringLiteral("https://s.test"));
    EXPECT_EQ(back.announcement->content, QStringLiteral("hello"));
    EXPECT_EQ(back.providerApiSelection->value("decision", ""), "use_v3");
    // A contract that is no object reads as none.
    j["provider_v3_contract"] = "text";
    // This differs from the announcement, where a string in place of an object throws.
    EXPECT_FALSE(AirportConfig::fromJson(j).providerV3Contract.has_value());
}

} // namespace
