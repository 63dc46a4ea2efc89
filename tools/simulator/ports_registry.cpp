/*
 * Keeps one serial's entry in a JSON array file current. Publishing and withdrawing share one pass
 * under a lock file: read the array, drop the entries with this serial, append a new one if there
 * is a port, and write the result back.
 */
#include "ports_registry.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QSaveFile>

namespace sim {

namespace {
constexpr int FTDI_VID = 0x0403;
constexpr int FT_X_PID = 0x6015;
}  // namespace

PortsRegistry::PortsRegistry(QString path) : _path(std::move(path)) {}

bool PortsRegistry::publish(const QString& serial, const QString& port, const QString& control) {
    return _update(serial, &port, control);
}

bool PortsRegistry::withdraw(const QString& serial) { return _update(serial, nullptr, {}); }

bool PortsRegistry::_update(const QString& serial, const QString* port, const QString& control) {
    QLockFile lock(_path + QStringLiteral(".lock"));
    // A lock file older than five seconds may be taken over, so a writer that died does not block
    // the others for good.
    lock.setStaleLockTime(5000);
    if (!lock.tryLock(5000)) return false;

    QJsonArray entries;
    QFile in(_path);
    if (in.open(QIODevice::ReadOnly)) {
        const auto doc = QJsonDocument::fromJson(in.readAll());
        if (doc.isArray()) entries = doc.array();
    }
    QJsonArray kept;
    for (const auto& e : entries)
        if (e.toObject().value("serial").toString() != serial) kept.append(e);
    // A null port means withdraw: the old entry is already filtered out and nothing replaces it.
    if (port) {
        QJsonObject entry{{"port", *port}, {"vid", FTDI_VID}, {"pid", FT_X_PID}, {"serial", serial}};
        if (!control.isEmpty()) entry["control"] = control;
        kept.append(entry);
    }
    QSaveFile out(_path);
    if (!out.open(QIODevice::WriteOnly)) return false;
    out.write(QJsonDocument(kept).toJson(QJsonDocument::Indented));
    return out.commit();
}

}  // namespace sim
