#include "app/shell/kit/app_icons.h"

#include <QFontDatabase>
#include <QHash>
#include <QPainter>

static const QHash<char32_t, char32_t>& glyphTable()
{
    static const QHash<char32_t, char32_t> table {
        { AppIcon::error, 0xE000 }, // error
        { AppIcon::errorOutline, 0xE001 }, // error_outline
        { AppIcon::refresh, 0xE5D5 }, // refresh
        { AppIcon::inbox, 0xE156 }, // inbox
        { AppIcon::arrowBack, 0xE5C4 }, // arrow_back
        { AppIcon::checkCircle, 0xE86C }, // check_circle
        { AppIcon::warning, 0xE002 }, // warning
        { AppIcon::info, 0xE88E }, // info
        { AppIcon::copy, 0xE14D }, // content_copy
        { AppIcon::check, 0xE5CA }, // check
        { AppIcon::close, 0xE5CD }, // close
        { AppIcon::minimize, 0xE15B }, // remove
        { AppIcon::maximize, 0xE3C6 }, // crop_square
        { AppIcon::expandMore, 0xE5CF }, // expand_more
        { AppIcon::expandLess, 0xE5CE }, // expand_less
        { AppIcon::deviceWindows, 0xE30C }, // desktop_windows
        { AppIcon::deviceMac, 0xE31E }, // laptop_mac
        { AppIcon::deviceLinux, 0xE30A }, // computer
        { AppIcon::deviceAndroid, 0xE324 }, // phone_android
        { AppIcon::deviceIos, 0xE325 }, // phone_iphone
        { AppIcon::deviceOther, 0xE1B1 }, // devices
        { AppIcon::email, 0xE0BE }, // email
        { AppIcon::lock, 0xE897 }, // lock
        { AppIcon::visibility, 0xE8F4 }, // visibility
        { AppIcon::visibilityOff, 0xE8F5 }, // visibility_off
        { AppIcon::arrowForward, 0xE5C8 }, // arrow_forward
        { AppIcon::qrCode, 0xEF6B }, // qr_code
        { AppIcon::card, 0xE8F7 }, // card_giftcard
        { AppIcon::pin, 0xE0DA }, // vpn_key
        // The root shell's navigation (title bar, bottom bar selected and unselected forms).
        { 0xF403, 0xF0E2 }, // support_agent
        { 0xF102, 0xE889 }, // history
        { 0xF36E, 0xE8B8 }, // settings
        { 0xF162, 0xE51C }, // dark_mode
        { 0xEF9F, 0xE518 }, // light_mode
        { 0xF00B8, 0xE88A }, // home
        { 0xF2C6, 0xE88A }, // home
        { 0xF61A, 0xE8F8 }, // card_membership
        { 0xEF2D, 0xE8F8 }, // card_membership
        { 0xF005E, 0xE7EF }, // group
        { 0xF005D, 0xE7EF }, // group
        { 0xF614, 0xE85A }, // announcement
        { 0xF522, 0xE7FD }, // person
        { 0xEE35, 0xE7FD }, // person
        { AppIcon::history, 0xE889 }, // history
        { AppIcon::node, 0xE875 }, // dns
        { AppIcon::chevronRight, 0xE5CC }, // chevron_right
        { AppIcon::globalMode, 0xE80B }, // public
        { AppIcon::ruleMode, 0xE0B6 }, // call_split
        { AppIcon::ruleModeUnavailable, 0xE14B }, // block
        { AppIcon::routingRules, 0xE429 }, // tune
        { AppIcon::clock, 0xE8B5 }, // schedule
        { AppIcon::upload, 0xE5D8 }, // arrow_upward
        { AppIcon::download, 0xE5DB }, // arrow_downward
        { AppIcon::dataUsage, 0xE1AF }, // data_usage
        { AppIcon::more, 0xE5D4 }, // more_vert
        { AppIcon::smartConnect, 0xE3E7 }, // flash_on
        { AppIcon::latencyTest, 0xE9E4 }, // speed
        { AppIcon::search, 0xE8B6 }, // search
        { AppIcon::loadFailed, 0xE2C1 }, // cloud_off
        { AppIcon::noNodes, 0xE156 }, // inbox
        { AppIcon::favorite, 0xE838 }, // star
        { AppIcon::favoriteBorder, 0xE83A }, // star_border
        // The settings and profile pages name their glyphs by the icon font's own code points.
        { 0xE8D4, 0xE8D4 }, // swap_horiz
        { 0xE894, 0xE894 }, // language
        { 0xE8AC, 0xE8AC }, // power_settings_new
        { 0xE32A, 0xE32A }, // security
        { 0xE7F4, 0xE7F4 }, // notifications
        { 0xE875, 0xE875 }, // dns
        { 0xE8D5, 0xE8D5 }, // swap_vert
        { 0xE3E7, 0xE3E7 }, // flash_on
        { 0xE1AF, 0xE1AF }, // data_usage
        { 0xE328, 0xE328 }, // router
        { 0xE157, 0xE157 }, // link
        { 0xE869, 0xE869 }, // build
        { 0xE80B, 0xE80B }, // public
        { 0xE62F, 0xE62F }, // vpn_lock
        { 0xE8B0, 0xE8B0 }, // receipt
        { 0xE897, 0xE897 }, // lock
        { 0xE40A, 0xE40A }, // palette
        { 0xE1AB, 0xE1AB }, // brightness_auto
        { 0xE51C, 0xE51C }, // dark_mode
        { 0xE518, 0xE518 }, // light_mode
        { 0xE887, 0xE887 }, // help
        { 0xE873, 0xE873 }, // description
        { 0xE8E8, 0xE8E8 }, // verified_user
        { 0xE923, 0xE923 }, // update
        { 0xE322, 0xE322 }, // memory
        { 0xE879, 0xE879 }, // exit_to_app
        { 0xE7FD, 0xE7FD }, // person
        { 0xE0B0, 0xE0B0 }, // call (support)
        { 0xE14D, 0xE14D }, // content_copy
        { 0xE8F4, 0xE8F4 }, // visibility
        { 0xE8F5, 0xE8F5 }, // visibility_off
        { 0xE5D5, 0xE5D5 }, // refresh
        { 0xE5CA, 0xE5CA }, // check
        { 0xE5CC, 0xE5CC }, // chevron_right
        { 0xE5D3, 0xE5D3 }, // more_horiz
        // The plan and order pages.
        { 0xF2EF, 0xE889 }, // history: order history, no orders, unknown status
        { 0xE15A, 0xE86C }, // check_circle: active plan, completed order
        { 0xE33D, 0xE88E }, // info: plan not active, bundle banner and hints
        { 0xF02F, 0xE916 }, // event: end date
        { 0xF339, 0xE8B5 }, // schedule: pending
        { 0xF10F, 0xE863 }, // autorenew: processing
        { 0xEF28, 0xE14B }, // block: cancelled
        { 0xF408, 0xE54E }, // local_offer: discounted
        { 0xE238, 0xE001 }, // error_outline: load failed
        { 0xF0057, 0xE870 }, // credit_card: pay
        { 0xF02A0, 0xE002 }, // warning: cancel question
        { 0xF265, 0xE8A1 }, // payment
        { 0xE09C, 0xE5CC }, // chevron_right
        { 0xE8F8, 0xE8F8 }, // card_membership: plan
        { 0xE838, 0xE838 }, // star: current plan
        { 0xE86C, 0xE86C }, // check_circle: plan feature
        { AppIcon::image, 0xE3F4 }, // image
        { AppIcon::send, 0xE163 }, // send
        { AppIcon::chatBubble, 0xE0CB }, // chat_bubble_outline
        // The invite page and the announcements.
        { 0xF58F, 0xE227 }, // attach_money: commission
        { 0xF00CB, 0xE80D }, // share: share button
        { 0xF016A, 0xE80D }, // share: first invite step
        { 0xF006A, 0xE7FE }, // person_add: friend registers
        { 0xF537, 0xE863 }, // autorenew: generate a code
        { 0xE16A, 0xE5CD }, // close: share dialog
        { 0xF234, 0xE7F7 }, // notifications_active: new notice
        { 0xF237, 0xE7F4 }, // notifications: seen notice
        { 0xEF11, 0xE8B5 }, // schedule: notice date
        // The bundle runtime page, its status card and the policy rows.
        { 0xEE82, 0xE53B }, // layers: bundle status card
        { 0xE514, 0xE5D5 }, // refresh: bundle status
        { 0xE0E1, 0xE8AC }, // power_settings_new: bundle kill switch
        { 0xEE7B, 0xE86F }, // code: protocol templates
        { 0xF3F1, 0xE1BD }, // widgets: packet templates
        { 0xEE36, 0xE87C }, // face: flow personas
        { 0xEE71, 0xEA17 }, // policy: scenario policies
        { 0xE092, 0xE5C4 }, // arrow_back: bundle runtime page
        { 0xE155, 0xE0B7 }, // chat: interactive messaging
        { 0xF3A6, 0xE04A }, // video_library: short video
        { 0xEFFF, 0xEA14 }, // dynamic_feed: social feed
        { 0xF414, 0xE627 }, // sync: background sync
        { 0xEF1A, 0xE0B0 }, // call: voice call
        { 0xEEDD, 0xE3E7 }, // flash_on: low latency
        { 0xEEC3, 0xE1A5 }, // battery_std: battery saver
        { 0xF394, 0xE640 }, // network_check: lossy network
        { 0xE30B, 0xE892 }, // label: other persona kinds
    };
    return table;
}

char32_t materialGlyphFor(char32_t codePoint)
{
    return glyphTable().value(codePoint, 0);
}

QList<char32_t> knownIconCodePoints()
{
    return glyphTable().keys();
}

static const QString& iconFamily()
{
    static const QString family = [] {
        const int id = QFontDatabase::addApplicationFont(QStringLiteral(":/fonts/MaterialIcons-Regular.ttf"));
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        if (families.isEmpty()) {
            qWarning("[AppIcons] the bundled icon font did not load");
            return QStringLiteral("Material Icons");
        }
        return families.first();
    }();
    return family;
}

QFont iconFont(int pixelSize)
{
    QFont font(iconFamily());
    font.setPixelSize(pixelSize);
    font.setStyleStrategy(QFont::NoFontMerging);
    return font;
}

bool isDirectionalIcon(char32_t codePoint)
{
    return codePoint == AppIcon::arrowBack || codePoint == AppIcon::chevronRight || codePoint == 0xE09C || codePoint == AppIcon::send
        || codePoint == 0xE092 || codePoint == 0xE30B;
}

void paintIcon(QPainter& painter, const QRect& rect, char32_t codePoint, int pixelSize, QRgb color, bool mirrored)
{
    const char32_t glyph = materialGlyphFor(codePoint);
    if (!glyph)
        return;
    painter.save();
    painter.setFont(iconFont(pixelSize));
    painter.setPen(QColor::fromRgba(color));
    if (mirrored) {
        painter.translate(rect.center().x() * 2 + 1, 0);
        painter.scale(-1, 1);
    }
    painter.drawText(rect, Qt::AlignCenter, QString::fromUcs4(&glyph, 1));
    painter.restore();
}
