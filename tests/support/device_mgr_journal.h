#pragma once
// For device manager tests against the virtual tracker (tests only): the worker's signals
// (taken as emitted, on its thread) and every log line, interleaved in one ordered list.

#include "orvinth_updater_tool/workers/device_mgr_worker.h"
#include "support/logging.h"
#include "support/port_wait_clock.h"

#include <QMutex>
#include <QRegularExpression>
#include <QStringList>
#include <cstdio>

class DeviceMgrJournal {
public:
    explicit DeviceMgrJournal(DeviceManagerWorker& worker) {
        tw::logging::set_sink([this](const QString& line) {
            if (qEnvironmentVariableIsSet("TW_TEST_LOG")) std::fprintf(stderr, "%s\n", qPrintable(line));
            add(line);
        });
        const auto direct = Qt::DirectConnection;
        using W = DeviceManagerWorker;
        QObject::connect(&worker, &W::progress_msg, &_context, [this](const QString& t) { add("progress: " + t); }, direct);
        QObject::connect(&worker, &W::connected, &_context, [this] { add("<connected>"); }, direct);
        QObject::connect(&worker, &W::connect_failed, &_context, [this] { add("<connect_failed>"); }, direct);
        QObject::connect(&worker, &W::disconnected, &_context, [this] { add("<disconnected>"); }, direct);
        QObject::connect(&worker, &W::refresh_ui, &_context, [this] { add("<refresh_ui>"); }, direct);
        QObject::connect(&worker, &W::update_complete, &_context, [this](const QString& t) { add("complete: " + t); }, direct);
        QObject::connect(&worker, &W::update_failed, &_context, [this](const QString& t) { add("failed: " + t); }, direct);
        QObject::connect(&worker, &W::update_progress, &_context,
                         [this](int lo, int hi, int v) { add(QStringLiteral("bytes %1 %2 %3").arg(lo).arg(hi).arg(v)); },
                         direct);
        QObject::connect(&worker, &W::current_fw_info, &_context,
                         [this](int fw, const QString& j) { add(QStringLiteral("fw_info %1 %2").arg(fw).arg(j)); }, direct);
        QObject::connect(&worker, &W::current_modem_fw_version, &_context, [this](const QString& j) { add("modem " + j); },
                         direct);
        QObject::connect(&worker, &W::current_network_info_version, &_context,
                         [this](const QString& j) { add("network " + j); }, direct);
        QObject::connect(&worker, &W::network_info_message, &_context, [this](const QString& t) { add("message " + t); },
                         direct);
    }
    ~DeviceMgrJournal() { tw::logging::set_sink(nullptr); }

    QStringList all() const {
        QMutexLocker lock(&_mutex);
        return _entries;
    }
    bool has(const QString& entry) const { return all().contains(entry); }
    QStringList starting(const QString& prefix) const {
        QStringList out;
        for (const QString& e : all())
            if (e.startsWith(prefix)) out << e;
        return out;
    }
    QStringList matching(const QString& pattern) const { return all().filter(QRegularExpression(pattern)); }
    // Shell command lines the helper sent, in order.
    QStringList shell_commands() const {
        static const QRegularExpression re(QStringLiteral("^DEBUG:OrvinthUpdateHelper:shell command over [^:]+: '(.*)'$"));
        QStringList out;
        for (const QString& e : all()) {
            const auto m = re.match(e);
            if (m.hasMatch()) out << m.captured(1);
        }
        return out;
    }
    // Position of the first entry equal to `entry` at or after `from`, -1 when none.
    qsizetype index_of(const QString& entry, qsizetype from = 0) const { return all().indexOf(entry, from); }
    qsizetype size() const { return all().size(); }

private:
    void add(const QString& e) {
        QMutexLocker lock(&_mutex);
        _entries << e;
    }
    mutable QMutex _mutex;
    QStringList _entries;
    QObject _context;  // ends the signal connections with the journal
};
