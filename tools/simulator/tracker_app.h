#pragma once
// The nRF9151 user firmware's own side: its shell commands, its statistics groups (capabilities
// and configuration descriptions) and its file system on external flash. The state outlives
// device resets, as flash does.

#include "scenario.h"

#include <QMap>
#include <optional>

namespace sim {

struct ShellAnswer {
    QString body;  // the command's output lines, each ending in "\r\n"
    int ret = 0;
};

class TrackerApp {
public:
    explicit TrackerApp(const Scenario& scenario);

    // One command line; none when the command never answers.
    std::optional<ShellAnswer> run(const QString& line);
    std::optional<StatFields> stat_group(const QString& name) const;

    // File system (SMP file upload writes here)
    void write_file(const QString& path, const QByteArray& data) { _files[path] = data; }
    QByteArray file(const QString& path) const { return _files.value(path); }
    bool has_file(const QString& path) const { return _files.contains(path); }

    bool logging() const { return _logging; }
    void boot() { _logging = _scenario.logging_at_boot; }

    QString modem_version() const { return _modem_version; }
    std::optional<QString> network_info() const { return _network_info; }
    QString config_value(const QString& name) const;

private:
    ShellAnswer _modem_version_answer();
    ShellAnswer _network_version_answer();
    ShellAnswer _remove_file(const QString& path);
    ShellAnswer _modem_update(const QString& path, const QString& new_version);
    ShellAnswer _program_network_info(const QString& path);
    std::optional<ShellAnswer> _config_command(const QString& args);
    ShellAnswer _log_backend(const QStringList& words);

    ConfigSetting* _setting(const QString& name);
    const ConfigType* _enum_type(const QString& name) const;
    bool _set_config(ConfigSetting& s, const QString& value);

    const Scenario& _scenario;
    QMap<QString, QByteArray> _files;
    QString _modem_version;
    std::optional<QString> _network_info;
    QList<ConfigSetting> _config;
    bool _logging;
    int _modem_reads = 0;
    int _network_reads = 0;
    int _modem_updates = 0;
    int _network_updates = 0;
};

// Whether `text` is a decimal integer (optional sign) within the limits of an integer type
// named like uint16_t / int64_t. False for every other type name.
bool integer_in_range(const QString& type, const QString& text);

}  // namespace sim
