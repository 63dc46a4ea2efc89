#pragma once
// Reading the local files the device manager puts on the device.

#include "device/workers/device_mgr_worker.h"

#include <QByteArray>
#include <QFile>
#include <QString>

// The whole file; DeviceManagerError naming the file and the cause when it cannot be read.
inline QByteArray read_whole_file(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw DeviceManagerError(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()).toStdString());
    return file.readAll();
}
