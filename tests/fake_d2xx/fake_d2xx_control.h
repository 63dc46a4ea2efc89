#pragma once
// Test-side handle on the fake D2XX library: scripts it and reads back the calls it received.
// The library is the same loaded copy the code under test binds, as both load one file.

#include <QLibrary>
#include <QStringList>
#include <QtTest>

class FakeD2xx {
public:
    FakeD2xx() : _library(QStringLiteral(TW_FAKE_D2XX_PATH)) {
        if (!_library.load()) qFatal("cannot load the fake D2XX library: %s", qPrintable(_library.errorString()));
        _reset = resolve<void (*)()>("fake_d2xx_reset");
        _set_devices = resolve<void (*)(const char*)>("fake_d2xx_set_devices");
        _set_status = resolve<void (*)(const char*, quint32)>("fake_d2xx_set_status");
        _set_extra_reported = resolve<void (*)(int)>("fake_d2xx_set_extra_reported");
        _calls = resolve<const char* (*)()>("fake_d2xx_calls");
        reset();
    }

    static QString path() { return QStringLiteral(TW_FAKE_D2XX_PATH); }
    void reset() { _reset(); }
    void set_devices(const QByteArray& comma_separated) { _set_devices(comma_separated.constData()); }
    void set_status(const char* function, quint32 status) { _set_status(function, status); }
    void set_extra_reported(int extra) { _set_extra_reported(extra); }
    QStringList calls() const { return QString::fromUtf8(_calls()).split(QLatin1Char('\n'), Qt::SkipEmptyParts); }

private:
    template <typename Fn>
    Fn resolve(const char* name) {
        auto fn = reinterpret_cast<Fn>(_library.resolve(name));
        if (!fn) qFatal("fake D2XX lacks %s", name);
        return fn;
    }

    QLibrary _library;
    void (*_reset)();
    void (*_set_devices)(const char*);
    void (*_set_status)(const char*, quint32);
    void (*_set_extra_reported)(int);
    const char* (*_calls)();
};
