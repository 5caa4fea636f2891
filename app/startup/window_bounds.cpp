#include "app/startup/window_bounds.h"

#include "app/runtime/json.h"

#include <algorithm>
#include <cmath>

bool isFiniteRect(const WindowRect& r)
{
    return std::isfinite(r.left) && std::isfinite(r.top) && std::isfinite(r.right) && std::isfinite(r.bottom) && r.width() > 0
        && r.height() > 0;
}

std::optional<WindowRect> parseSavedWindowBounds(const QString& text)
{
    if (text.isEmpty())
        return std::nullopt;
    const auto doc = parseJson(text.toUtf8());
    if (!doc || !doc->is_object())
        return std::nullopt;
    const auto version = doc->find("version");
    if (version == doc->end() || !version->is_number() || version->get<double>() != 1.0)
        return std::nullopt;
    double values[4];
    const char* keys[4] = { "x", "y", "w", "h" };
    for (int i = 0; i < 4; ++i) {
        const auto it = doc->find(keys[i]);
        if (it == doc->end() || !it->is_number())
            return std::nullopt;
        values[i] = it->get<double>();
        if (!std::isfinite(values[i]))
            return std::nullopt;
    }
    if (values[2] < 100 || values[3] < 100)
        return std::nullopt;
    return WindowRect { values[0], values[1], values[0] + values[2], values[1] + values[3] };
}

QString savedWindowBoundsText(double left, double top, double width, double height)
{
    Json doc = Json::object();
    doc["version"] = 1;
    doc["x"] = left;
    doc["y"] = top;
    doc["w"] = width;
    doc["h"] = height;
    return compactJsonText(doc);
}

std::optional<WindowRect> clampRestoreBounds(const WindowRect& saved, const std::vector<DisplayWorkArea>& areas)
{
    std::vector<WindowRect> valid;
    std::optional<WindowRect> primary;
    for (const auto& area : areas) {
        if (!isFiniteRect(area.rect))
            continue;
        valid.push_back(area.rect);
        if (area.primary && !primary)
            primary = area.rect;
    }
    if (!isFiniteRect(saved) || valid.empty())
        return std::nullopt;

    std::optional<WindowRect> target;
    double bestArea = 0;
    for (const auto& area : valid) {
        const double w = std::min(saved.right, area.right) - std::max(saved.left, area.left);
        const double h = std::min(saved.bottom, area.bottom) - std::max(saved.top, area.top);
        if (w > 0 && h > 0 && w * h > bestArea) {
            bestArea = w * h;
            target = area;
        }
    }
    if (!target)
        target = primary ? primary : valid.front();

    const double width = std::clamp(saved.width(), 0.0, std::max(0.0, target->width()));
    const double height = std::clamp(saved.height(), 0.0, std::max(0.0, target->height()));
    const double left = target->left > target->right - width ? target->left : std::clamp(saved.left, target->left, target->right - width);
    const double top = target->top > target->bottom - height ? target->top : std::clamp(saved.top, target->top, target->bottom - height);
    return WindowRect { left, top, left + width, top + height };
}
