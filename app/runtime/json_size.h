#pragma once

#include "app/runtime/json.h"

#include <QtGlobal>

// The UTF-8 length of compactJsonStd(value), counted without building the text.
qint64 compactJsonSize(const Json& value);
