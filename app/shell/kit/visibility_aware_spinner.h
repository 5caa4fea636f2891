#pragma once

// A white spinner that stands still (half filled) while the user interface is hidden.

#include "app/shell/kit/progress_ring.h"

class UiVisibilitySource;

class VisibilityAwareSpinner : public ProgressRing {
    Q_OBJECT
public:
    explicit VisibilityAwareSpinner(UiVisibilitySource* visibility = nullptr, QWidget* parent = nullptr);
};
