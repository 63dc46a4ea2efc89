#pragma once
// The text of what `action` throws, or "<no error>" when it returns normally (tests only).

#include <QString>

#include <exception>
#include <functional>

inline QString error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return QStringLiteral("<no error>");
}
