/*
 * Plays the user firmware behind both the console and the SMP server. run() matches a command line
 * to a handler that reads or changes the state copied from the scenario, and stat_group()
 * describes the same configuration without changing it. Updates work on files stored earlier
 * through write_file(), so the upload has to come first. Call counters that boot() leaves alone
 * make the first reads or updates fail as scripted. An empty optional means silence from run() and
 * an unknown group from stat_group().
 */
#include "tracker_app.h"

#include <QCryptographicHash>
#include <QRegularExpression>

namespace sim {

namespace {

// integer_in_range() reads the width out of these names, so an entry must keep the form int16_t or
// uint16_t.
const QStringList INTEGER_TYPES = {"uint8_t",  "int8_t",  "uint16_t", "int16_t",
                                   "uint32_t", "int32_t", "uint64_t", "int64_t"};

ShellAnswer ok(const QString& body = {}) { return {body, 0}; }
// Adds the line end itself, whereas ok() takes the body as it is and its callers add theirs.
ShellAnswer failed(const QString& body, int ret = 1) { return {body + "\r\n", ret}; }

}  // namespace

bool integer_in_range(const QString& type, const QString& text) {
    static const QRegularExpression form(QStringLiteral("^([+-]?)([0-9]+)$"));
    const auto m = form.match(text);
    if (!m.hasMatch() || !INTEGER_TYPES.contains(type)) return false;
    const bool is_unsigned = type.startsWith('u');
    // "uint16_t" loses its "u", "int" and "_t" in turn, which leaves "16".
    const int bits = QString(type).remove('u').remove("int").remove("_t").toInt();
    const bool negative = m.captured(1) == "-";
    QString digits = m.captured(2);
    while (digits.size() > 1 && digits.startsWith('0')) digits.remove(0, 1);
    // Leading zeros are gone by now, so they do not count. The largest 64-bit value has 20 digits;
    // a 20-digit number above it is caught by `fits`.
    if (digits.size() > 20) return false;
    bool fits = false;
    const quint64 magnitude = digits.toULongLong(&fits);
    if (!fits) return false;
    if (is_unsigned) {
        // "-0" is accepted for unsigned types, as its magnitude is zero.
        if (negative && magnitude != 0) return false;
        // 64 bits are handled apart because shifting a 64-bit value by 64 is undefined. For 8 bits
        // the bound is 256, so 255 passes and 256 does not.
        return bits == 64 || magnitude < (quint64(1) << bits);
    }
    // The negative side reaches one further: for int8_t the limit is 128, so -128 fits and 128
    // does not.
    const quint64 limit = quint64(1) << (bits - 1);
    return negative ? magnitude <= limit : magnitude < limit;
}

TrackerApp::TrackerApp(const Scenario& scenario)
    : _scenario(scenario),
      _modem_version(scenario.modem_version),
      _network_info(scenario.network_info),
      _config(scenario.config),
      _logging(scenario.logging_at_boot) {}

std::optional<ShellAnswer> TrackerApp::run(const QString& line) {
    const QString cmd = line.trimmed();
    const QStringList words = cmd.split(' ', Qt::SkipEmptyParts);
    if (words.isEmpty()) return ok();
    // The two version commands are compared as whole text and need exactly one blank between the
    // words; the commands below are matched word by word.
    if (cmd == "modem version") return _modem_version_answer();
    if (cmd == "network version") return _network_version_answer();
    if (words.size() == 3 && words[0] == "fs" && words[1] == "rm") return _remove_file(words[2]);
    if (words.size() == 3 && words[0] == "modem" && words[1] == "update")
        return _modem_update(words[2], _scenario.modem_update_version);
    if (words.size() == 3 && words[0] == "modem" && words[1] == "delta")
        return _modem_update(words[2], _scenario.modem_delta_version);
    if (words.size() == 3 && words[0] == "network" && words[1] == "info") return _program_network_info(words[2]);
    // The raw rest of the line is passed on, not the split words, so that a string value keeps its
    // inner blanks.
    if (words[0] == "cfg") return _config_command(cmd.mid(3).trimmed());
    if (words.size() >= 2 && words[0] == "log" && words[1] == "backend") return _log_backend(words);
    return failed(words[0] + ": command not found", -8);
}

ShellAnswer TrackerApp::_modem_version_answer() {
    // With a setting of 2, the first two reads succeed with an empty body and the third prints the
    // version.
    if (_modem_reads++ < _scenario.modem_version_not_ready) return ok();
    return ok(_modem_version + "\r\n");
}

ShellAnswer TrackerApp::_network_version_answer() {
    if (_network_reads++ < _scenario.network_version_not_ready) return ok();
    return ok(_network_info.value_or(QStringLiteral("no metadata available")) + "\r\n");
}

ShellAnswer TrackerApp::_remove_file(const QString& path) {
    if (_files.remove(path) == 0) return failed(QStringLiteral("Failed to remove %1 (-2)").arg(path), -2);
    return ok();
}

ShellAnswer TrackerApp::_modem_update(const QString& path, const QString& new_version) {
    // Checked before the counter moves, so a missing file uses up none of the scripted failures.
    if (!_files.contains(path)) return failed(QStringLiteral("File %1 not found").arg(path), -2);
    if (_modem_updates++ < _scenario.modem_update_failures) return failed("Modem update failed (-5)", -5);
    // The new version shows at once, without a reset. With modem_version_stays the command reports
    // success although the version is unchanged.
    if (!_scenario.modem_version_stays) _modem_version = new_version;
    return ok(_scenario.effective_success_text() + "\r\n");
}

ShellAnswer TrackerApp::_program_network_info(const QString& path) {
    if (!_files.contains(path)) return failed(QStringLiteral("File %1 not found").arg(path), -2);
    if (_network_updates++ < _scenario.network_update_failures) return failed("Network info update failed (-5)", -5);
    // The digest is taken over the stored bytes, so `network version` afterwards shows exactly
    // which file content was programmed.
    const QByteArray hash = QCryptographicHash::hash(_files[path], QCryptographicHash::Sha256).toHex();
    _network_info = QString::fromLatin1(hash) + "," + _scenario.network_info_new_version;
    return ok(QStringLiteral("Programmed successfully\r\n"));
}

ShellAnswer TrackerApp::_log_backend(const QStringList& words) {
    if (words.size() >= 4 && words[2] == "log_backend_uart") {
        if (words[3] == "enable") {
            _logging = true;
            return ok();
        }
        if (words[3] == "disable") {
            _logging = false;
            return ok();
        }
    }
    return failed("log: wrong parameter", -22);
}

// Points into _config, so that a change through it is stored; null for an unknown name.
ConfigSetting* TrackerApp::_setting(const QString& name) {
    for (auto& s : _config)
        if (s.name == name) return &s;
    return nullptr;
}

const ConfigType* TrackerApp::_enum_type(const QString& name) const {
    for (const auto& t : _scenario.config_types)
        if (t.name == name) return &t;
    return nullptr;
}

QString TrackerApp::config_value(const QString& name) const {
    for (const auto& s : _config)
        if (s.name == name) return s.value;
    return {};
}

bool TrackerApp::_set_config(ConfigSetting& s, const QString& value) {
    if (s.type == "string") {
        // Length is counted in Unicode code points: a character outside the basic plane takes two
        // QChars but counts as one.
        if (value.toUcs4().size() > s.length) return false;
        s.value = value;
        return true;
    }
    if (INTEGER_TYPES.contains(s.type)) {
        if (!integer_in_range(s.type, value)) return false;
        // Stored as typed, so "+007" is read back as "+007".
        s.value = value;
        return true;
    }
    const ConfigType* t = _enum_type(s.type);
    if (!t) return false;
    for (const auto& [member, number] : t->members) {
        // Number and member name are both accepted but the name is stored: with a member "on" of
        // number 1, writing "1" reads back as "on".
        if (value == QString::number(number) || value == member) {
            s.value = member;
            return true;
        }
    }
    return false;
}

std::optional<ShellAnswer> TrackerApp::_config_command(const QString& args) {
    // Only the first blank separates name and value; further ones belong to the value. run() has
    // trimmed the line, so "cfg name " is a read, not a write of an empty value.
    const int blank = args.indexOf(' ');
    const QString name = blank < 0 ? args : args.left(blank);
    if (name.isEmpty()) return failed("cfg: name required", -22);
    ConfigSetting* s = _setting(name);
    if (!s) return failed(QStringLiteral("Unknown config item %1").arg(name), -2);
    // Comes before reading and writing, so a silent item is never changed either.
    if (s->silent) return std::nullopt;
    if (blank < 0) return ok(s->readback.value_or(s->value) + "\r\n");
    if (!_set_config(*s, args.mid(blank + 1))) return failed(QStringLiteral("Invalid value for %1").arg(name), -22);
    return ok();
}

std::optional<StatFields> TrackerApp::stat_group(const QString& name) const {
    static const QString item_prefix = QStringLiteral("qvl_cfg_itm_");
    static const QString type_prefix = QStringLiteral("qvl_cfg_type_");
    if (name == "qvl_capabilities") return _scenario.capabilities;
    if (name == "qvl_cfg_names") {
        StatFields out;
        for (const auto& s : _config) out.append({s.name, s.id});
        return out;
    }
    if (name.startsWith(item_prefix)) {
        const QString rest = name.mid(item_prefix.size());
        for (const auto& s : _config) {
            // The whole rest is compared, so the id 1 does not match a request for item 17.
            if (rest == QStringLiteral("%1_len").arg(s.id)) return StatFields{{"length", s.length}};
            if (rest == QStringLiteral("%1_type").arg(s.id)) {
                // Every type the device knows, its own with 0: the reader takes the first 0.
                StatFields out;
                QStringList names = INTEGER_TYPES;
                names << "string";
                for (const auto& t : _scenario.config_types) names << t.name;
                // A type known nowhere else is still listed, so that each item has an entry with
                // 0.
                if (!names.contains(s.type)) names << s.type;
                for (const auto& n : names) out.append({n, n == s.type ? 0 : 1});
                return out;
            }
        }
        return std::nullopt;
    }
    if (name.startsWith(type_prefix)) {
        if (const ConfigType* t = _enum_type(name.mid(type_prefix.size()))) return t->members;
        return std::nullopt;
    }
    // Searched last: the scenario's own groups cannot replace the names handled above.
    for (const auto& [group, fields] : _scenario.user.stats)
        if (group == name) return fields;
    return std::nullopt;
}

}  // namespace sim
