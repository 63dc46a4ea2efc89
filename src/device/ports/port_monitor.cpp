#include "device/ports/port_monitor.h"

#include "device/ports/serial_ports.h"

#include <QFileInfo>

PortWatchPaths PortWatchPaths::of_this_system() {
    PortWatchPaths paths;
#ifdef Q_OS_LINUX
    paths.device_dir = QStringLiteral("/dev");
    paths.link_dir = QStringLiteral("/dev/serial/by-id");
#endif
    paths.virtual_ports_file = qEnvironmentVariable(VIRTUAL_PORTS_ENV);
    return paths;
}

PortMonitor::PortMonitor(PortWatchPaths paths, QObject* parent) : QObject(parent), _paths(std::move(paths)) {
    if (!_paths.virtual_ports_file.isEmpty()) _virtual_ports_dir = QFileInfo(_paths.virtual_ports_file).absolutePath();
    connect(&_watcher, &QFileSystemWatcher::directoryChanged, this, &PortMonitor::_on_directory_changed);
    connect(&_watcher, &QFileSystemWatcher::fileChanged, this, &PortMonitor::_on_file_changed);
    _watch_what_exists();
}

void PortMonitor::_watch_what_exists() {
    if (_paths.device_dir.isEmpty()) return;  // no monitor: watching() stays false
    const QStringList dirs = _watcher.directories();
    const QStringList files = _watcher.files();
    // Paths are added one by one, and only when they exist: Qt warns about each one it cannot add.
    auto watch = [this](const QString& path, const QStringList& watched) {
        if (path.isEmpty()) return false;
        if (watched.contains(path)) return true;
        return QFileInfo::exists(path) && _watcher.addPath(path);
    };
    bool complete = watch(_paths.device_dir, dirs);
    watch(_paths.link_dir, dirs);
    if (!_virtual_ports_dir.isEmpty()) {
        complete = watch(_virtual_ports_dir, dirs) && complete;
        // A file that does not exist yet shows up as a change of its folder.
        watch(_paths.virtual_ports_file, files);
    }
    const bool was_watching = _watching.exchange(complete);
    if (was_watching && !complete) emit watch_lost();
}

void PortMonitor::_on_directory_changed(const QString& path) {
    _watch_what_exists();
    if (path == _paths.device_dir || path == _paths.link_dir) emit system_ports_changed();
    if (path == _virtual_ports_dir) emit virtual_ports_changed();
}

void PortMonitor::_on_file_changed(const QString&) {
    // A file written in place, or replaced: then it is watched afresh.
    _watch_what_exists();
    emit virtual_ports_changed();
}
