// The kit's keyboard and input rules: the colours of typed text, the focus ring, and Enter,
// Escape and Tab in the dialogs the kit draws.

#include "app/shell/dialog_keys.h"
#include "app/shell/kit/app_dialog_frame.h"
#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/app_text_field.h"
#include "app/shell/kit/confirm_dialog.h"
#include "app/shell/kit/dialog_action_button.h"
#include "app/shell/kit/focus_ring.h"
#include "app/shell/kit/input_look.h"
#include "app/shell/kit/tap_surface.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/kit/themed_text_field.h"
#include "app/shell/modal_route.h"
#include "app/shell/navigator.h"
#include "app/shell/theme/app_colors.h"
#include "app/shell/theme/color_math.h"
#include "app/shell/theme/theme_builder.h"
#include "app/shell/theme/theme_scope.h"

#include "tests/support/default_theme.h"
#include "tests/support/fixtures.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace {

int channelDistance(QRgb a, QRgb b)
{
    return std::max({ std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b)) });
}

// The colour of the strongest ink on the field: the pixel farthest from its fill.
QRgb inkOn(const QImage& image, QRgb fill)
{
    QRgb ink = fill;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 20; x < image.width() - 20; ++x)
            if (channelDistance(image.pixel(x, y), fill) > channelDistance(ink, fill))
                ink = image.pixel(x, y);
    return ink;
}

class KitInputTest : public VirtualTimeTest {
protected:
    KitInputTest()
    {
        useDefaultTheme(false);
        // As the root application does: the window carries the theme's palette.
        window.setPalette(qtPaletteFor(ThemeScope::instance().colors(), ThemeScope::instance().theme()->scheme));
        window.resize(900, 640);
        navigator = new Navigator(&window);
        navigator->resize(window.size());
        page = new QWidget;
        page->setObjectName(QStringLiteral("page"));
        navigator->push(page);
        window.show();
        QApplication::setActiveWindow(&window);
    }

    QWidget window;
    Navigator* navigator;
    QWidget* page;
};

TEST_F(KitInputTest, TypedTextHintAndSelectionTakeTheThemeInBothThemes)
{
    for (bool light : { false, true }) {
        useDefaultTheme(light);
        const AppColors c = AppColors::of(page);
        AppTextField field(page);
        field.setText(QStringLiteral("WWWWWWWW"));
        field.resize(260, 52);
        field.show();
        QCoreApplication::processEvents();
        EXPECT_EQ(field.palette().color(QPalette::Text).rgba(), c.textPrimary) << light;
        EXPECT_EQ(field.palette().color(QPalette::PlaceholderText).rgba(), c.textMuted) << light;
        EXPECT_EQ(field.palette().color(QPalette::HighlightedText).rgba(), c.textPrimary) << light;
        EXPECT_EQ(field.palette().color(QPalette::Highlight).rgba(), colorAtPercent(c.accent, 35)) << light;
        // What is drawn: the text's ink is the primary text colour, not the style's black.
        const QRgb ink = inkOn(field.grab().toImage(), c.surfaceRaised);
        EXPECT_LE(channelDistance(ink, c.textPrimary), 40) << light << " ink " << std::hex << ink;
    }
}

TEST_F(KitInputTest, FieldsAndTextBoxesFollowAThemeSwitch)
{
    useDefaultTheme(false);
    AppTextField field(page);
    ThemedTextField framed(QStringLiteral("E-mail"), AppIcon::email, false, QStringLiteral("framed"), nullptr, page);
    QPlainTextEdit box(page);
    applyTextBoxLook(&box);
    useDefaultTheme(true);
    useDefaultTheme(false);
    const AppColors dark = AppColors::of(page);
    for (QWidget* input : { static_cast<QWidget*>(&field), static_cast<QWidget*>(framed.field()), static_cast<QWidget*>(&box) }) {
        EXPECT_EQ(input->palette().color(QPalette::Text).rgba(), dark.textPrimary) << input->metaObject()->className();
        EXPECT_EQ(input->palette().color(QPalette::Disabled, QPalette::Text).rgba(), dark.textMuted);
    }
}

TEST_F(KitInputTest, TheFocusRingShowsForTheKeyboardAndLeavesOnAClick)
{
    FocusRing::install();
    auto surface = [this](const char* key) {
        TapSurface::Options o;
        o.onTap = [] {};
        o.cornerRadius = 12;
        auto* s = new TapSurface(new QLabel(QString::fromLatin1(key)), o, page);
        s->setObjectName(QLatin1String(key));
        s->resize(120, 48);
        s->show();
        return s;
    };
    TapSurface* first = surface("first");
    TapSurface* second = surface("second");
    second->move(0, 60);
    auto* decorated = new AppTextField(page);
    decorated->move(0, 120);
    decorated->show();
    auto* framed = new ThemedTextField(QStringLiteral("Name"), AppIcon::info, false, QStringLiteral("framed"), nullptr, page);
    framed->setGeometry(0, 190, 300, 60);
    framed->show();

    QTest::mouseClick(first, Qt::LeftButton, {}, first->rect().center());
    first->setFocus();
    EXPECT_EQ(FocusRing::shownOn(), nullptr) << "a click shows no ring";
    QTest::keyClick(first, Qt::Key_Tab);
    ASSERT_TRUE(second->hasFocus());
    EXPECT_EQ(FocusRing::shownOn(), second);
    auto* ring = second->findChild<FocusRing*>();
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(ring->geometry(), second->rect());
    // The ring is drawn: the accent on the surface's edge, halfway down.
    const QImage drawn = second->grab().toImage();
    EXPECT_LE(channelDistance(drawn.pixel(1, 24), AppColors::of(page).accent), 40) << std::hex << drawn.pixel(1, 24);

    // A field that outlines itself goes without; a framed field rings its frame.
    QTest::keyClick(second, Qt::Key_Tab);
    ASSERT_TRUE(decorated->hasFocus());
    EXPECT_EQ(FocusRing::shownOn(), nullptr);
    QTest::keyClick(decorated, Qt::Key_Tab);
    ASSERT_TRUE(framed->field()->hasFocus());
    EXPECT_EQ(FocusRing::shownOn(), framed);

    QTest::mouseClick(first, Qt::LeftButton, {}, first->rect().center());
    EXPECT_EQ(FocusRing::shownOn(), nullptr);
    EXPECT_EQ(second->findChild<FocusRing*>(), nullptr);
}

TEST_F(KitInputTest, EnterConfirmsAndEscapeDismissesAConfirmDialog)
{
    Future<std::optional<bool>> confirmed = showConfirmDialog(page, QStringLiteral("Cancel order?"), QStringLiteral("Sure"),
        AppIcon::warning, QStringLiteral("Confirm"), QStringLiteral("Cancel"));
    QCoreApplication::processEvents();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    ASSERT_TRUE(confirmed.isReady());
    EXPECT_EQ(confirmed.result(), std::optional<bool>(true));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    Future<std::optional<bool>> dismissed = showConfirmDialog(
        page, QStringLiteral("Leave?"), QStringLiteral("Sure"), AppIcon::info, QStringLiteral("Leave"), QStringLiteral("Stay"));
    QCoreApplication::processEvents();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    ASSERT_TRUE(dismissed.isReady());
    EXPECT_EQ(dismissed.result(), std::nullopt);
}

TEST_F(KitInputTest, ConfirmDialogButtonsShowTheirWholeLabels)
{
    Future<std::optional<bool>> shown = showConfirmDialog(page, QStringLiteral("Cancel order"), QStringLiteral("Cancel this order?"),
        AppIcon::warning, QStringLiteral("Confirm"), QStringLiteral("Cancel"), true);
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    auto* dialog = navigator->findChild<ConfirmDialog*>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_GE(dialog->width(), ConfirmDialog::kMinimumWidth);
    for (const char* key : { "confirm_dialog_confirm", "confirm_dialog_cancel" }) {
        auto* button = navigator->findChild<DialogActionButton*>(QLatin1String(key));
        ASSERT_NE(button, nullptr) << key;
        auto* label = button->findChild<ThemedLabel*>();
        ASSERT_NE(label, nullptr) << key;
        EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text())) << key;
    }
    // Answered while the window exists, so the dialog's wait ends.
    QTest::mouseClick(navigator->findChild<DialogActionButton*>(QStringLiteral("confirm_dialog_cancel")), Qt::LeftButton, {}, QPoint(4, 4));
    QCoreApplication::processEvents();
    EXPECT_TRUE(shown.isReady());
}

TEST_F(KitInputTest, EscapePressesCancelWhereATapOutsideMayNotCloseAndEnterPressesTheFocusedButton)
{
    auto* field = new QLineEdit(page);
    field->setObjectName(QStringLiteral("page_field"));
    field->show();
    field->setFocus();
    int cancels = 0;
    int accepts = 0;
    auto* content = new QWidget;
    auto* row = new QHBoxLayout(content);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), content);
    auto* accept = new QPushButton(QStringLiteral("Add"), content);
    markDialogAction(cancel, DialogActionRole::reject);
    markDialogAction(accept, DialogActionRole::accept);
    QObject::connect(cancel, &QPushButton::clicked, [&cancels] { ++cancels; });
    QObject::connect(accept, &QPushButton::clicked, [&accepts] { ++accepts; });
    row->addWidget(cancel);
    row->addWidget(accept);
    ShownDialog shown = showAppDialog(page, content, false);
    QCoreApplication::processEvents();
    ASSERT_NE(QApplication::focusWidget(), field) << "the keys leave the page beneath";

    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_EQ(cancels, 1);
    EXPECT_FALSE(shown.route->isClosed()) << "Escape pressed cancel, it did not dismiss the dialog";
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_EQ(accepts, 1);
    // With the cancel button focused, Enter presses it, not the dialog's accept action.
    cancel->setFocus();
    QTest::keyClick(cancel, Qt::Key_Return);
    EXPECT_EQ(cancels, 2);
    EXPECT_EQ(accepts, 1);

    // Tab cycles through the dialog and never reaches the page's field.
    for (int i = 0; i < 4; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_TRUE(QApplication::focusWidget() == cancel || QApplication::focusWidget() == accept)
            << QApplication::focusWidget()->objectName().toStdString();
    }
    // Focus that falls to the page beneath comes back to the dialog.
    field->setFocus();
    QCoreApplication::processEvents();
    EXPECT_TRUE(shown.route->isAncestorOf(QApplication::focusWidget()) || QApplication::focusWidget() == shown.route);
    shown.route->close();
}

TEST_F(KitInputTest, AFieldThatActsOnEnterKeepsTheKey)
{
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    auto* field = new AppTextField(content);
    int submitted = 0;
    int accepted = 0;
    QObject::connect(field, &QLineEdit::returnPressed, [&submitted] { ++submitted; });
    auto* accept = new DialogActionButton(
        QStringLiteral("OK"), [&accepted] { ++accepted; }, true, false, content);
    column->addWidget(field);
    column->addWidget(accept);
    ShownDialog shown = showAppDialog(page, content);
    QCoreApplication::processEvents();
    field->setFocus();
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(submitted, 1);
    EXPECT_EQ(accepted, 0) << "one Enter, one action";
    shown.route->close();
}

} // namespace
