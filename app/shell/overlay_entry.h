#pragma once

// One entry of the in-window overlay: a widget built by a builder, placed in the overlay's
// area by a placement function (the whole area for barriers, a bar at the top for banners,
// a corner for toasts). rebuild() makes the content afresh from the builder.

#include <QWidget>

#include <functional>

class OverlayEntry : public QWidget {
    Q_OBJECT
public:
    using Builder = std::function<QWidget*(QWidget* parent)>;
    using Placement = std::function<QRect(const QRect& area, QWidget* content)>;

    explicit OverlayEntry(Builder builder, Placement placement = fillArea(), QWidget* parent = nullptr);

    QWidget* content() const { return m_content; }
    void rebuild();
    // Places the entry inside area (the overlay host's rectangle).
    void place(const QRect& area);
    // Whether the entry is in an overlay now.
    bool isMounted() const { return m_mounted; }

    static Placement fillArea();
    // Full width at the top, as high as the content wants for that width, with a margin.
    static Placement topBar(int margin = 12);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    friend class AppOverlay;
    Builder m_builder;
    Placement m_placement;
    QWidget* m_content = nullptr;
    bool m_mounted = false;
};
