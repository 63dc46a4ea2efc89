/*
 * Lists the serial ports of the system and those of a virtual ports file, a JSON array named by an
 * environment variable. The lookups by device or serial number enumerate anew on each call and
 * keep no cache, so they see the ports of that moment. The fingerprint sums up the same
 * surroundings without a full enumeration, so that two of them can be compared. Trouble with the
 * file never throws: it gives fewer or no virtual ports and a warning, and the last warning is the
 * only state kept between calls.
 */
#include "device/ports/serial_ports.h"

#include "support/logging.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QMutex>
#include <QMutexLocker>
#include <QSerialPortInfo>

#ifdef Q_OS_LINUX
#include <dirent.h>
#endif

namespace {

const tw::Logger _log("serial_ports");

// The outcome of the last read of the ports file: a warning is written only when it changes, so
// a file that stays broken is reported once and not on every scan.
QMutex _report_mutex;
// Empty while the last read had nothing to complain about; guarded by the mutex above.
QString _last_problem;

void report_problem(const QString& problem) {
    QMutexLocker lock(&_report_mutex);
    if (problem == _last_problem) return;
    // An empty problem is remembered too, so a fault that was mended and then returns is warned
    // about again.
    _last_problem = problem;
    if (!problem.isEmpty()) _log.warning(problem);
}

// Takes whole JSON numbers from 0 to 65535: 1027 becomes 0x0403, while -1, 10.5 and the text
// "0403" give nothing.
std::optional<quint16> usb_id(const QJsonValue& value) {
    if (!value.isDouble()) return std::nullopt;
    const double number = value.toDouble();
    // The range is tested first because converting a double that does not fit an int is undefined.
    if (number < 0 || number > 0xFFFF || number != double(int(number))) return std::nullopt;
    return quint16(number);
}

// One entry of the file, or the reason it is unusable.
std::optional<SerialPortEntry> parse_entry(const QJsonValue& value, QString* problem) {
    if (!value.isObject()) {
        *problem = QStringLiteral("is not an object");
        return std::nullopt;
    }
    const QJsonObject object = value.toObject();
    SerialPortEntry entry;
    entry.device = object.value(QStringLiteral("port")).toString();
    if (entry.device.isEmpty()) {
        *problem = QStringLiteral("has no \"port\" text");
        return std::nullopt;
    }
    for (const char* key : {"vid", "pid"}) {
        const QJsonValue id = object.value(QLatin1String(key));
        // A missing or null id is fine and stays absent in the entry; one that is there but
        // unusable rejects the whole entry.
        if (!id.isUndefined() && !id.isNull() && !usb_id(id)) {
            *problem = QStringLiteral("has an invalid \"%1\"").arg(QLatin1String(key));
            return std::nullopt;
        }
    }
    entry.vid = usb_id(object.value(QStringLiteral("vid")));
    entry.pid = usb_id(object.value(QStringLiteral("pid")));
    // toString() gives an empty text for a missing value or one that is not text, so neither of
    // these two can reject an entry.
    entry.serial_number = object.value(QStringLiteral("serial")).toString();
    entry.virtual_control = object.value(QStringLiteral("control")).toString();
    return entry;
}

}  // namespace

QList<SerialPortEntry> list_system_serial_ports() {
    QList<SerialPortEntry> ports;
    const QList<QSerialPortInfo> infos = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo& info : infos) {
        SerialPortEntry entry;
#ifdef Q_OS_WIN
        entry.device = info.portName();  // "COM3" opens as it stands
#else
        entry.device = info.systemLocation();  // "/dev/ttyUSB0"
#endif
        // Asked first, so that a port without USB ids keeps them absent instead of showing 0.
        if (info.hasVendorIdentifier()) entry.vid = info.vendorIdentifier();
        if (info.hasProductIdentifier()) entry.pid = info.productIdentifier();
        entry.serial_number = info.serialNumber();
        ports.append(entry);
    }
    return ports;
}

QList<SerialPortEntry> list_virtual_serial_ports() {
    const QString path = qEnvironmentVariable(VIRTUAL_PORTS_ENV);
    if (path.isEmpty()) {
        // Clears the remembered problem, so a broken file is reported again once the variable is
        // set again.
        report_problem({});
        return {};
    }
    const QString where = QStringLiteral("Virtual ports file %1").arg(tw::logging::repr(path));

    // Opened, not first looked for: the simulator renames a new file over the old one, and a
    // look that meets the rename can see the old file already unlinked (QFile::exists() says
    // false), while opening the name always finds one of the two.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        // Existence is asked only after the failed open, and only to choose the wording.
        report_problem(file.exists()
                           ? where + QStringLiteral(" cannot be read (%1); no virtual ports").arg(file.errorString())
                           : where + QStringLiteral(" does not exist; no virtual ports"));
        return {};
    }
    const QByteArray bytes = file.readAll();
    file.close();

    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError) {
        report_problem(where + QStringLiteral(" is not valid JSON (%1 at offset %2); no virtual ports")
                                   .arg(error.errorString())
                                   .arg(error.offset));
        return {};
    }
    if (!document.isArray()) {
        report_problem(where + QStringLiteral(" does not hold a JSON array; no virtual ports"));
        return {};
    }

    QList<SerialPortEntry> ports;
    QStringList problems;
    const QJsonArray entries = document.array();
    for (qsizetype i = 0; i < entries.size(); ++i) {
        QString problem;
        // A bad entry costs only itself; the good ones around it are kept. The index in the
        // message counts from 0, so the second entry of the file is called "entry 1".
        if (auto entry = parse_entry(entries.at(i), &problem)) ports.append(*entry);
        else problems << QStringLiteral("entry %1 %2").arg(i).arg(problem);
    }
    report_problem(problems.isEmpty() ? QString()
                                      : where + QStringLiteral(": skipped ") + problems.join(QStringLiteral(", ")));
    return ports;
}

// System ports come first, so where a virtual port has the same name or serial number, the lookups
// below return the system one.
QList<SerialPortEntry> list_serial_ports() {
    QList<SerialPortEntry> ports = list_system_serial_ports();
    ports += list_virtual_serial_ports();
    return ports;
}

// An absent result means that no fingerprint can be made here, not that there are no ports.
std::optional<QByteArray> serial_ports_fingerprint() {
#ifdef Q_OS_LINUX
    QByteArray summary;
    DIR* dir = ::opendir("/sys/class/tty");
    if (!dir) return std::nullopt;
    // sysfs numbers every node anew when it is made: the inode tells a returning port apart.
    while (const dirent* entry = ::readdir(dir))
        summary.append(entry->d_name).append(' ').append(QByteArray::number(quint64(entry->d_ino))).append('\n');
    ::closedir(dir);
    const QString path = qEnvironmentVariable(VIRTUAL_PORTS_ENV);
    // A zero byte cannot occur in a node name or a path, so the three parts cannot run into each
    // other. The path is included so that naming another file with the same content still changes
    // the result.
    summary.append('\0').append(path.toUtf8()).append('\0');
    QFile file(path);
    // A file that cannot be opened adds nothing and looks the same as an empty one.
    if (!path.isEmpty() && file.open(QIODevice::ReadOnly)) summary.append(file.readAll());
    return summary;
#else
    return std::nullopt;
#endif
}

bool serial_port_present(const QString& device) {
#ifdef Q_OS_UNIX
    // Much cheaper than an enumeration, but true for any existing path, whether or not it is a
    // serial port.
    return QFileInfo::exists(device);
#else
    return find_serial_port_by_device(device).has_value();
#endif
}

std::optional<SerialPortEntry> find_serial_port_by_device(const QString& device) {
    for (const SerialPortEntry& entry : list_serial_ports())
        if (entry.device == device) return entry;
    return std::nullopt;
}

std::optional<SerialPortEntry> find_serial_port_by_serial_number(const QString& serial_number) {
    // Ports without a serial number hold an empty text, so an empty search would match the first
    // of them.
    if (serial_number.isEmpty()) return std::nullopt;
    for (const SerialPortEntry& entry : list_serial_ports())
        if (entry.serial_number == serial_number) return entry;
    return std::nullopt;
}
