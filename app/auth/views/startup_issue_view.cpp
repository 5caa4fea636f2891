#include "app/auth/views/startup_issue_view.h"

#include "app/shell/kit/confirm_dialog.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

QString pick(bool chinese, const char* zh, const char* en)
{
    return chinese ? QString::fromUtf8(zh) : QString::fromUtf8(en);
}

bool waiting(const AuthGate::StartupIssue& issue)
{
    return issue.deviceIdentityUnavailable && !issue.slow;
}

} // namespace

QString StartupIssueView::title(const AuthGate::StartupIssue& issue, bool chinese)
{
    if (waiting(issue))
        return pick(chinese, "正在等待设备标识", "Waiting for the device identity");
    if (issue.slow)
        return pick(chinese, "环境检测仍在进行", "Environment checks are still running");
    if (issue.network)
        return pick(chinese, "无法连接到服务器", "Couldn't reach the server");
    return pick(chinese, "启动环境检测失败", "Environment checks failed");
}

QString StartupIssueView::body(const AuthGate::StartupIssue& issue, bool chinese)
{
    if (waiting(issue))
        return pick(chinese,
            "系统暂时没有返回本机的硬件标识，已保存的登录信息需要它才能打开。应用会自动重试，通常几秒内即可继续；也可以点「重试」。",
            "The system hasn't returned this device's hardware identity yet, and your saved sign-in needs it. The app retries on its own, "
            "usually within seconds, or tap Retry.");
    if (issue.slow)
        return pick(chinese, "为避免配置迁移或系统路由恢复发生冲突，连接功能暂时保持关闭。请稍后重试。",
            "Connection stays disabled to avoid racing configuration migration or system-route recovery. Try again shortly.");
    if (issue.network)
        return pick(chinese,
            "启动需要先从服务器获取配置，但在限定时间内没有服务器应答。请检查网络（如已开启其他代理或 "
            "VPN，请先关闭），然后点「重试」；应用也会自动重试。",
            "The app needs the server's configuration before it can start, but no server answered in time. Check your network (turn off "
            "any other proxy or VPN first), then tap Retry. The app also retries on its own.");
    if (issue.localIdentity)
        return pick(chinese, "为保护本地配置与网络状态，应用没有继续启动。请完全退出应用后重新打开，或重置本设备的登录。",
            "The app stopped before authentication to protect local configuration and network state. Quit the app completely and "
            "reopen it, or reset sign-in on this device.");
    return pick(chinese, "为保护本地配置与网络状态，应用没有继续启动。请重新启动应用后再试。",
        "The app stopped before authentication to protect local configuration and network state. Restart the app and try again.");
}

StartupIssueView::StartupIssueView(
    const AuthGate::StartupIssue& issue, bool chinese, std::function<void()> retry, std::function<void()> waive, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("startup_issue_screen"));
    auto* layout = new QVBoxLayout(this);
    layout->addStretch(1);
    auto* heading = new QLabel(title(issue, chinese), this);
    heading->setObjectName(QStringLiteral("startup_issue_title"));
    heading->setAlignment(Qt::AlignCenter);
    QFont font = heading->font();
    font.setPointSizeF(font.pointSizeF() * 1.4);
    font.setBold(true);
    heading->setFont(font);
    layout->addWidget(heading);
    auto* text = new QLabel(body(issue, chinese), this);
    text->setObjectName(QStringLiteral("startup_issue_body"));
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    layout->addWidget(text);
    if (issue.retryAllowed && retry) {
        const bool plainRetry = waiting(issue) || issue.network;
        auto* button = new QPushButton(plainRetry ? pick(chinese, "重试", "Retry") : pick(chinese, "重新检测", "Check again"), this);
        button->setObjectName(QStringLiteral("startup_issue_retry"));
        button->setEnabled(!issue.busy);
        connect(button, &QPushButton::clicked, this, [retry] { retry(); });
        layout->addWidget(button, 0, Qt::AlignHCenter);
    }
    if (waiting(issue) && issue.waiverOffered && waive) {
        auto* button = new QPushButton(pick(chinese, "不使用设备标识继续", "Continue without the device identity"), this);
        button->setObjectName(QStringLiteral("startup_issue_waiver"));
        button->setEnabled(!issue.busy);
        QPointer<StartupIssueView> self(this);
        connect(button, &QPushButton::clicked, this, [self, chinese, waive] {
            const Future<std::optional<bool>> confirmed
                = showConfirmDialog(self, pick(chinese, "不使用设备标识继续？", "Continue without the device identity?"),
                    pick(chinese, "继续将不使用本机设备标识，已保存的登录无法使用，需要重新登录。",
                        "Continuing without the device identity means the saved sign-in cannot be used; you will sign in again."),
                    0, pick(chinese, "继续", "Continue"), pick(chinese, "取消", "Cancel"));
            confirmed.onReady(self, [self, confirmed, waive] {
                if (self && !confirmed.error() && confirmed.result() == true)
                    waive();
            });
        });
        layout->addWidget(button, 0, Qt::AlignHCenter);
    }
    layout->addStretch(2);
}
