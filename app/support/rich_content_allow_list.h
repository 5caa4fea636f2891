#pragma once

// What a notice body hands its renderer, rebuilt from an allow-list: elements the notice view
// renders keep only the attributes it needs (a link's target, an image's source and text,
// a cell's spans), every other tag is dropped with its attributes, and a link target or image
// source that is not safe once its character references are decoded goes. Markdown also loses
// link definitions and autolinks with unsafe targets.
//
// Pure functions; any thread.

#include <QString>

namespace RichContentAllowList {

QString html(const QString& text);
QString markdown(const QString& text);

} // namespace RichContentAllowList
