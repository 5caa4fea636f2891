#include "app/shell/layers/manual_proxy_notice.h"

#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/shell/l10n/paired_texts.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace {

constexpr QRgb kText = 0xFFFFFFFF;
constexpr QRgb kDimmedText = 0xD9FFFFFF;

const AppLocalizations& manualProxyNoticeTexts(bool chinese)
{
    return pairedTexts(chinese);
}

} // namespace

QString ManualProxyNotice::title(bool chinese)
{
    return manualProxyNoticeTexts(chinese).connectedManualProxyNeeded();
}

QString ManualProxyNotice::endpoints(std::optional<int> httpPort, std::optional<int> socksPort)
{
    if (!httpPort)
        return {};
    QString text = QStringLiteral("HTTP 127.0.0.1:") + QString::number(*httpPort);
    if (socksPort)
        text += QStringLiteral(" · SOCKS 127.0.0.1:") + QString::number(*socksPort);
    return text;
}

QString ManualProxyNotice::body(bool chinese, std::optional<int> httpPort, std::optional<int> socksPort)
{
    if (!httpPort)
        return manualProxyNoticeTexts(chinese).systemProxyIsInactiveOr();
    return manualProxyNoticeTexts(chinese).systemProxyIsInactiveOr2() + endpoints(httpPort, socksPort);
}

std::optional<QString> ManualProxyNotice::reasonLine(bool chinese, const std::optional<QString>& reason)
{
    if (!reason || reason->trimmed().isEmpty())
        return std::nullopt;
    return manualProxyNoticeTexts(chinese).reasonLabel() + reason->trimmed();
}

ManualProxyNotice::ManualProxyNotice(
    bool isChinese, std::optional<int> httpPort, std::optional<int> socksPort, const std::optional<QString>& reason, QWidget* parent)
    : RoundedBox(parent)
{
    setObjectName(QStringLiteral("manual_proxy_notice"));
    setFill(role::fixed(kFill));
    setRadius(12);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 12, 16, 12);
    row->setSpacing(12);
    auto* icon = new IconView(AppIcon::info, 20, role::fixed(kText), this);
    icon->setObjectName(QStringLiteral("manual_proxy_notice_icon"));
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    auto* titleLabel = new ThemedLabel(title(isChinese), role::fixed(kText), 13, 700, this);
    titleLabel->setObjectName(QStringLiteral("manual_proxy_notice_title"));
    titleLabel->setWordWrap(true);
    column->addWidget(titleLabel);
    auto* bodyLabel = new ThemedLabel(body(isChinese, httpPort, socksPort), role::fixed(kDimmedText), 13, 400, this);
    bodyLabel->setObjectName(QStringLiteral("manual_proxy_notice_body"));
    bodyLabel->setWordWrap(true);
    bodyLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(bodyLabel);
    if (const auto line = reasonLine(isChinese, reason)) {
        auto* reasonLabel = new ThemedLabel(*line, role::fixed(kDimmedText), 11, 400, this);
        reasonLabel->setObjectName(QStringLiteral("manual_proxy_notice_reason"));
        reasonLabel->setWordWrap(true);
        column->addWidget(reasonLabel);
    }
    row->addLayout(column, 1);
}

int ManualProxyNotice::heightForWidth(int width) const
{
    return layout()->totalHeightForWidth(width);
}
