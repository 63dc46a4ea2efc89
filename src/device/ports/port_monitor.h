#pragma once
// Tells when the serial ports may have changed, so the port scan need not look again every
// second. On Linux a port's device node comes and goes in /dev, and udev links a USB serial port
// into /dev/serial/by-id once it has read the port's ids; the virtual trackers change with their
// ports file. All three are watched with QFileSystemWatcher (inotify): it needs no udev daemon
// (containers, this machine's CI) and no extra library.
//
// The monitor works on the event loop of the thread it lives on (the port scan worker's owner,
// the GUI thread); its handlers only take note and emit, so they cost that thread nothing.

#include <QFileSystemWatcher>
#include <QObject>
#include <QString>
#include <atomic>

// What to watch; an empty text watches nothing of that kind.
struct PortWatchPaths {
    QString device_dir;          // where port nodes appear; without it there is no monitor
    QString link_dir;            // watched whenever it exists (it comes with the first USB serial port)
    QString virtual_ports_file;  // watched through its folder, as it is replaced rather than rewritten

    // Linux: /dev, /dev/serial/by-id and the file TRAILWREN_VIRTUAL_PORTS names. Elsewhere no
    // device folder: those systems offer no cheap reliable watch, and the scan looks again.
    static PortWatchPaths of_this_system();
};

class PortMonitor : public QObject {
    Q_OBJECT
public:
    explicit PortMonitor(PortWatchPaths paths, QObject* parent = nullptr);

    // Any thread. True while every change would be seen: the device folder is watched, and the
    // virtual ports file's folder when there is a file. False from the start where nothing can
    // be watched, and from the moment a needed folder goes away.
    bool watching() const { return _watching.load(); }

signals:
    // A port node came or went, or udev finished with one: enumerate (and again a little later,
    // as the ids may reach the enumeration a moment after the node).
    void system_ports_changed();
    // The virtual ports file may have changed: read it again.
    void virtual_ports_changed();
    // watching() became false.
    void watch_lost();

private:
    void _on_directory_changed(const QString& path);
    void _on_file_changed(const QString& path);
    // Adds every path that exists and is not watched yet, and updates watching().
    void _watch_what_exists();

    PortWatchPaths _paths;
    QString _virtual_ports_dir;
    QFileSystemWatcher _watcher;
    std::atomic_bool _watching{false};
};
