#include "app/support/screens/invite_page_new.h"

#include "app/api/airport_service.h"
#include "app/api/query_client.h"
#include "app/auth/qr/screens/qr_code_view.h"
#include "app/log/secure_logger.h"
#include "app/presenters/external_url_policy.h"
#include "app/runtime/spawn.h"
#include "app/shell/kit/app_toast.h"
#include "app/shell/kit/breakpoints.h"
#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/progress_ring.h"
#include "app/shell/kit/rounded_box.h"
#include "app/shell/kit/state_panel.h"
#include "app/shell/kit/tap_surface.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/kit/with_trace_id.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/shell/l10n/locale_support.h"
#include "app/startup/friendly_network_error.h"
#include "app/storage/session_cache.h"
#include "app/support/screens/invite_share_dialog.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QResizeEvent>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace {

constexpr char32_t kInvitesIcon = 0xF005D;
constexpr char32_t kCommissionIcon = 0xF58F;
constexpr char32_t kCopyIcon = 0xF66C;
constexpr char32_t kShareIcon = 0xF00CB;
constexpr char32_t kGenerateIcon = 0xF537;
constexpr char32_t kStepShareIcon = 0xF016A;
constexpr char32_t kStepRegisterIcon = 0xF006A;
constexpr char32_t kStepRewardIcon = 0xF61A;

int pick(bool compact, int compactValue, int wideValue)
{
    return compact ? compactValue : wideValue;
}

RoundedBox* card(int inset, int radius, QWidget* parent)
{
    auto* box = new RoundedBox(parent);
    box->setRadius(radius);
    box->setFill(role::of(&AppColors::surface));
    box->setBorder(role::of(&AppColors::border), 1.0);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(inset, inset, inset, inset);
    column->setSpacing(0);
    return box;
}

QWidget* glyphBox(char32_t icon, int box, int radius, int glyph, ColorRole fill, ColorRole color, QWidget* parent)
{
    auto* tile = new RoundedBox(parent);
    tile->setRadius(radius);
    tile->setFill(std::move(fill));
    tile->setFixedSize(box, box);
    auto* layout = new QHBoxLayout(tile);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new IconView(icon, glyph, std::move(color), tile), 0, Qt::AlignCenter);
    return tile;
}

// A full-width button face: a glyph (or a ring) and a label, centred.
TapSurface* wideButton(QWidget* face, std::function<void()> onTap, const QString& label, bool enabled, QWidget* parent)
{
    TapSurface::Options options;
    options.onTap = std::move(onTap);
    options.semanticLabel = label;
    options.enabled = enabled;
    options.cornerRadius = 12;
    options.minimumSize = 48;
    return new TapSurface(face, options, parent);
}

} // namespace

InvitePageModel::Dependencies InvitePageNew::productionDependencies(QWidget* page)
{
    InvitePageModel::Dependencies deps;
    deps.query = [](QString op, Json params) { return QueryClient::instance().query(std::move(op), std::move(params)); };
    deps.cache = &SessionCache::instance();
    deps.inviteBaseUrl = []() -> std::optional<QString> {
        const std::optional<AirportConfig>& config = AirportService::instance().config();
        return config ? checkedInviteDomain(config->inviteDomain) : std::nullopt;
    };
    deps.panelType = [] {
        AirportService& airport = AirportService::instance();
        return airport.config() ? classifyPanelType(airport.panelType()) : PanelType::ssPanelMetron;
    };
    const QPointer<QWidget> context(page);
    deps.loadErrorText = [context](std::exception_ptr error) {
        const AppLocalizations& l = AppLocalizations::of(context);
        const QString message
            = friendlyNetworkError(error, NetworkErrorTexts { l.networkErrorTryLater(), l.networkError(), l.serverError() });
        return withTraceId(error, QStringLiteral("invite-info"), message, traceIdLabel());
    };
    deps.console = [](const QString& line) { consolePrint(line); };
    return deps;
}

std::optional<QString> InvitePageNew::checkedInviteDomain(const std::optional<QString>& configured)
{
    if (!configured)
        return std::nullopt;
    // The link is shared with friends: the domain must be one a browser may be sent to.
    const QString domain = configured->trimmed();
    if (domain.isEmpty() || !ExternalUrlPolicy::allows(domain))
        return std::nullopt;
    return domain;
}

InvitePageNew::InvitePageNew(InvitePageModel::Dependencies deps, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("invite_page"));
    InvitePageModel::Dependencies production = productionDependencies(this);
    if (!deps.query)
        deps.query = production.query;
    if (!deps.cache)
        deps.cache = production.cache;
    if (!deps.inviteBaseUrl)
        deps.inviteBaseUrl = production.inviteBaseUrl;
    if (!deps.panelType)
        deps.panelType = production.panelType;
    if (!deps.loadErrorText)
        deps.loadErrorText = production.loadErrorText;
    if (!deps.console)
        deps.console = production.console;
    m_model = new InvitePageModel(std::move(deps), this);

    m_stack = new QStackedLayout(this);
    m_spinner = new QWidget(this);
    auto* spinnerLayout = new QVBoxLayout(m_spinner);
    auto* ring = new ProgressRing(role::of(&AppColors::accent), 4.0, m_spinner);
    ring->setObjectName(QStringLiteral("invite_loading"));
    ring->setFixedSize(36, 36);
    spinnerLayout->addWidget(ring, 0, Qt::AlignCenter);
    m_stack->addWidget(m_spinner);

    connect(m_model, &InvitePageModel::changed, this, &InvitePageNew::showState);
    connect(m_model, &InvitePageModel::generationFinished, this, [this](bool ok, const QString& failure) {
        const AppLocalizations& l = AppLocalizations::of(this);
        if (ok)
            showSuccessToast(this, l.inviteCodeGenerated());
        else if (failure.isEmpty())
            showErrorToast(this, l.generationFailed());
        else
            showErrorToast(this, l.generationFailed() + QStringLiteral(": ") + failure);
    });
    showState();
    loadInviteInfo();
}

void InvitePageNew::loadInviteInfo()
{
    spawn(m_model->loadInviteInfo(), QStringLiteral("invite info load"));
}

void InvitePageNew::generate()
{
    spawn(m_model->generateInviteCode(), QStringLiteral("invite code generation"));
}

void InvitePageNew::shareInvite()
{
    if (!m_model->inviteLink().isEmpty())
        InviteShareDialog::open(this, m_model->inviteLink());
    else if (!m_model->inviteCode().isEmpty())
        copyInviteCode();
}

void InvitePageNew::copyInviteCode()
{
    if (m_model->inviteCode().isEmpty())
        return;
    QGuiApplication::clipboard()->setText(m_model->inviteCode());
    showSuccessToast(this, AppLocalizations::of(this).copiedToClipboard());
}

void InvitePageNew::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (m_shown && m_shown->objectName() == QLatin1String("invite_content") && isCompactWidth(this) != m_builtCompact)
        showState();
}

void InvitePageNew::showState()
{
    QWidget* next = nullptr;
    if (m_model->loading()) {
        m_stack->setCurrentWidget(m_spinner);
    } else if (m_model->errorText()) {
        const QPointer<InvitePageNew> self(this);
        StatePanel* panel = StatePanel::error(
            *m_model->errorText(), AppLocalizations::of(this).retry(),
            [self] {
                if (self)
                    self->loadInviteInfo();
            },
            QStringLiteral("invite_retry_button"), this);
        panel->setObjectName(QStringLiteral("invite_error_state"));
        next = panel;
    } else {
        m_builtCompact = isCompactWidth(this);
        next = buildContent(m_builtCompact);
    }
    if (m_shown) {
        m_stack->removeWidget(m_shown);
        m_shown->deleteLater();
        m_shown = nullptr;
    }
    if (next) {
        m_shown = next;
        m_stack->addWidget(next);
        m_stack->setCurrentWidget(next);
    }
}

QWidget* InvitePageNew::buildContent(bool compact)
{
    const AppLocalizations& l = AppLocalizations::of(this);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("invite_content"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    auto* holder = new QWidget(scroll);
    holder->setAutoFillBackground(false);
    auto* centre = new QHBoxLayout(holder);
    const int inset = pick(compact, 16, 24);
    centre->setContentsMargins(inset, inset, inset, inset);
    auto* content = new QWidget(holder);
    content->setMaximumWidth(1120);
    centre->addWidget(content, 1);
    scroll->setWidget(holder);

    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(new ThemedLabel(l.inviteStatistics(), role::of(&AppColors::textPrimary), pick(compact, 20, 24), 700, content));
    column->addSpacing(pick(compact, 16, 20));
    const auto heading = [compact](const QString& text, QWidget* parent) {
        return new ThemedLabel(text, role::of(&AppColors::textPrimary), pick(compact, 16, 18), 700, parent);
    };
    if (compact) {
        column->addWidget(buildStatsRow(true, content));
        column->addSpacing(24);
        column->addWidget(heading(l.myInviteCode(), content));
        column->addSpacing(12);
        column->addWidget(buildCodeCard(true, content));
        column->addSpacing(24);
        column->addWidget(heading(l.inviteInstructions(), content));
        column->addSpacing(12);
        column->addWidget(buildInstructions(true, content));
        column->addSpacing(100);
    } else {
        auto* row = new QHBoxLayout;
        row->setSpacing(24);
        auto* left = new QVBoxLayout;
        left->setSpacing(0);
        left->addWidget(heading(l.myInviteCode(), content));
        left->addSpacing(16);
        left->addWidget(buildCodeCard(false, content));
        left->addStretch(1);
        auto* right = new QVBoxLayout;
        right->setSpacing(0);
        right->addWidget(buildStatsRow(false, content));
        right->addSpacing(24);
        right->addWidget(heading(l.inviteInstructions(), content));
        right->addSpacing(16);
        right->addWidget(buildInstructions(false, content));
        right->addStretch(1);
        row->addLayout(left, 3);
        row->addLayout(right, 2);
        column->addLayout(row);
        column->addSpacing(24);
    }
    column->addStretch(1);
    return scroll;
}

QWidget* InvitePageNew::buildStatsRow(bool compact, QWidget* parent)
{
    const AppLocalizations& l = AppLocalizations::of(this);
    auto* row = new QWidget(parent);
    row->setObjectName(QStringLiteral("invite_stats_cards"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(pick(compact, 8, 12));
    struct Stat {
        char32_t icon;
        QRgb AppColors::*tint;
        QString label;
        QString value;
        QRgb AppColors::*valueColor;
        QString caption;
        const char* key;
    };
    const Stat stats[] = {
        { kInvitesIcon, &AppColors::accent, l.inviteCount(), QString::number(m_model->inviteCount()), &AppColors::textPrimary, QString(),
            "invite_count" },
        { kCommissionIcon, &AppColors::success, l.totalEarnings(), formatCommission(m_model->commission()), &AppColors::success,
            l.availableBalance(), "invite_commission" },
    };
    for (const Stat& stat : stats) {
        RoundedBox* box = card(pick(compact, 14, 20), pick(compact, 14, 16), row);
        auto* column = static_cast<QVBoxLayout*>(box->layout());
        column->addWidget(glyphBox(stat.icon, pick(compact, 36, 44), pick(compact, 10, 12), pick(compact, 20, 24),
                              role::atPercent(stat.tint, 10), role::of(stat.tint), box),
            0, Qt::AlignLeading);
        column->addSpacing(pick(compact, 12, 16));
        column->addWidget(new ThemedLabel(stat.label, role::of(&AppColors::textSecondary), pick(compact, 10, 12), 400, box));
        column->addSpacing(pick(compact, 3, 4));
        auto* value = new ThemedLabel(stat.value, role::of(stat.valueColor), pick(compact, 22, 28), 700, box);
        value->setObjectName(QString::fromLatin1(stat.key));
        column->addWidget(value);
        if (!stat.caption.isEmpty()) {
            column->addSpacing(pick(compact, 6, 8));
            column->addWidget(new ThemedLabel(stat.caption, role::of(&AppColors::textMuted), pick(compact, 9, 11), 400, box));
        }
        column->addStretch(1);
        layout->addWidget(box, 1);
    }
    return row;
}

QWidget* InvitePageNew::buildCodeCard(bool compact, QWidget* parent)
{
    const AppLocalizations& l = AppLocalizations::of(this);
    RoundedBox* box = card(pick(compact, 16, 24), pick(compact, 14, 16), parent);
    box->setObjectName(QStringLiteral("invite_code_card"));
    auto* column = static_cast<QVBoxLayout*>(box->layout());
    column->addWidget(new ThemedLabel(l.exclusiveInviteCode(), role::of(&AppColors::textSecondary), pick(compact, 12, 14), 400, box));
    column->addSpacing(pick(compact, 12, 16));

    const QString code = m_model->inviteCode();
    auto* line = new QHBoxLayout;
    line->setSpacing(8);
    auto* codeLabel = new ThemedLabel(
        code.isEmpty() ? QStringLiteral("----") : code, role::of(&AppColors::textPrimary), pick(compact, 22, 28), 700, box);
    codeLabel->setObjectName(QStringLiteral("invite_code"));
    codeLabel->setTextFormat(Qt::PlainText);
    QFont font = codeLabel->font();
    font.setLetterSpacing(QFont::AbsoluteSpacing, pick(compact, 2, 4));
    codeLabel->setFont(font);
    codeLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    line->addWidget(codeLabel, 1);
    const QPointer<InvitePageNew> self(this);
    if (!code.isEmpty()) {
        auto* face = new RoundedBox;
        face->setRadius(pick(compact, 8, 10));
        face->setFill(role::of(&AppColors::surfaceRaised));
        auto* faceLayout = new QHBoxLayout(face);
        const int pad = pick(compact, 8, 10);
        faceLayout->setContentsMargins(pad, pad, pad, pad);
        faceLayout->addWidget(new IconView(kCopyIcon, pick(compact, 16, 18), role::of(&AppColors::textSecondary), face));
        TapSurface::Options options;
        options.onTap = [self] {
            if (self)
                self->copyInviteCode();
        };
        options.semanticLabel = l.copyInviteCodeLabel();
        options.minimumSize = 48;
        auto* copy = new TapSurface(face, options, box);
        copy->setObjectName(QStringLiteral("invite_copy_button"));
        line->addWidget(copy, 0, Qt::AlignVCenter);
    }
    if (!m_model->inviteLink().isEmpty()) {
        auto* face = new RoundedBox;
        face->setRadius(pick(compact, 10, 12));
        face->setFill(role::fixed(0xFFFFFFFF));
        face->setBorder(role::of(&AppColors::border), 1.0);
        auto* faceLayout = new QHBoxLayout(face);
        const int pad = pick(compact, 6, 8);
        faceLayout->setContentsMargins(pad, pad, pad, pad);
        const int size = pick(compact, 64, 80);
        auto* qr = new QrCodeView(m_model->inviteLink(), size, QrCodeView::Correction::low, face);
        qr->setObjectName(QStringLiteral("invite_qr_thumbnail"));
        faceLayout->addWidget(qr);
        TapSurface::Options options;
        options.onTap = [self] {
            if (self)
                self->shareInvite();
        };
        options.semanticLabel = l.showInviteQrCodeLabel();
        options.cornerRadius = pick(compact, 10, 12);
        auto* qrButton = new TapSurface(face, options, box);
        qrButton->setObjectName(QStringLiteral("invite_qr_button"));
        line->addWidget(qrButton, 0, Qt::AlignVCenter);
    }
    column->addLayout(line);
    column->addSpacing(pick(compact, 18, 24));

    auto* shareFace = new RoundedBox;
    shareFace->setRadius(pick(compact, 10, 12));
    shareFace->setFill(role::of(&AppColors::accent));
    auto* shareLine = new QHBoxLayout(shareFace);
    const int vertical = pick(compact, 14, 16);
    shareLine->setContentsMargins(12, vertical, 12, vertical);
    shareLine->setSpacing(pick(compact, 6, 8));
    shareLine->addStretch(1);
    shareLine->addWidget(new IconView(kShareIcon, pick(compact, 18, 20), role::fixed(0xFFFFFFFF), shareFace));
    shareLine->addWidget(new ThemedLabel(l.shareInviteLink(), role::fixed(0xFFFFFFFF), pick(compact, 14, 16), 600, shareFace));
    shareLine->addStretch(1);
    auto* share = wideButton(
        shareFace,
        [self] {
            if (self)
                self->shareInvite();
        },
        l.shareInviteLinkLabel(), true, box);
    share->setObjectName(QStringLiteral("invite_share_button"));
    column->addWidget(share);
    column->addSpacing(pick(compact, 12, 14));

    if (m_model->supportsGeneration()) {
        const bool generating = m_model->generating();
        auto* face = new RoundedBox;
        face->setRadius(pick(compact, 10, 12));
        face->setFill(role::of(&AppColors::surfaceRaised));
        face->setBorder(role::of(&AppColors::border), 1.0);
        auto* faceLine = new QHBoxLayout(face);
        faceLine->setContentsMargins(12, vertical, 12, vertical);
        faceLine->setSpacing(pick(compact, 6, 8));
        faceLine->addStretch(1);
        if (generating) {
            auto* ring = new ProgressRing(role::of(&AppColors::textPrimary), 2.0, face);
            ring->setObjectName(QStringLiteral("invite_generate_spinner"));
            ring->setFixedSize(pick(compact, 18, 20), pick(compact, 18, 20));
            faceLine->addWidget(ring);
        } else {
            faceLine->addWidget(new IconView(kGenerateIcon, pick(compact, 18, 20), role::of(&AppColors::textPrimary), face));
        }
        faceLine->addWidget(
            new ThemedLabel(l.generateNewInviteCode(), role::of(&AppColors::textPrimary), pick(compact, 14, 16), 500, face));
        faceLine->addStretch(1);
        auto* button = wideButton(
            face,
            [self] {
                if (self)
                    self->generate();
            },
            generating ? l.generatingInviteCodeLabel() : l.generateInviteCodeLabel(), !generating, box);
        button->setObjectName(QStringLiteral("invite_generate_button"));
        column->addWidget(button);
    } else {
        auto* note = new ThemedLabel(l.inviteGenerationUnsupported(), role::of(&AppColors::textMuted), pick(compact, 13, 14), 400, box);
        note->setObjectName(QStringLiteral("invite_generate_unsupported"));
        note->setAlignment(Qt::AlignCenter);
        note->setWordWrap(true);
        column->addWidget(note);
    }
    return box;
}

QWidget* InvitePageNew::buildInstructions(bool compact, QWidget* parent)
{
    const AppLocalizations& l = AppLocalizations::of(this);
    RoundedBox* box = card(pick(compact, 14, 20), pick(compact, 14, 16), parent);
    box->setObjectName(QStringLiteral("invite_instructions"));
    auto* column = static_cast<QVBoxLayout*>(box->layout());
    const struct {
        char32_t icon;
        QString title;
        QString text;
    } steps[] = {
        { kStepShareIcon, l.shareInviteLink(), l.inviteStepShare() },
        { kStepRegisterIcon, l.inviteStepRegisters(), l.inviteStepFriendRegisters() },
        { kStepRewardIcon, l.getRewards(), l.inviteStepRewards() },
    };
    for (int i = 0; i < 3; ++i) {
        if (i > 0)
            column->addSpacing(pick(compact, 12, 16));
        auto* row = new QHBoxLayout;
        row->setSpacing(pick(compact, 10, 14));
        row->addWidget(glyphBox(steps[i].icon, pick(compact, 34, 40), pick(compact, 8, 10), pick(compact, 17, 20),
                           role::of(&AppColors::surfaceRaised), role::of(&AppColors::textSecondary), box),
            0, Qt::AlignTop);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(pick(compact, 1, 2));
        texts->addWidget(new ThemedLabel(steps[i].title, role::of(&AppColors::textPrimary), pick(compact, 13, 14), 600, box));
        auto* text = new ThemedLabel(steps[i].text, role::of(&AppColors::textMuted), pick(compact, 13, 14), 400, box);
        text->setWordWrap(true);
        texts->addWidget(text);
        row->addLayout(texts, 1);
        column->addLayout(row);
    }
    return box;
}
