#pragma once
// A scripted device for the configuration tab's unit tests: statistics groups from a table,
// "cfg" commands against a small settings model, every exchange recorded. Answers come at once
// (ready futures) or, with delay_ms > 0, later from the event loop as a real device's would.

#include "device/config/config_reader.h"
#include "device/config/worker_config_device.h"

#include <QHash>
#include <QMap>
#include <QPromise>
#include <QStringList>
#include <QTimer>
#include <optional>

class FakeConfigDevice : public ConfigDevice {
public:
    struct Setting {
        QString value;                    // for an enumeration: the member's name
        std::optional<QString> readback;  // "cfg NAME" always answers this
        int empty_answers = 0;            // the next N reads answer "\r\n"; -1: always
        bool silent = false;              // reads never answer (a time-out)
        StatEntries members;              // the enumeration's members, if any
    };

    bool connected = true;
    bool enabled = true;
    int delay_ms = 0;
    QHash<QString, StatEntries> groups;  // a group not listed is an SMP error answer
    QMap<QString, Setting> settings;
    QStringList commands;                    // every command text, in order
    QStringList group_reads;                 // every group name read, in order
    int answers_pending = 0;                 // delayed answers not delivered yet
    std::optional<QString> command_failure;  // every command fails with this text
    bool abandon_commands = false;           // commands end without an answer (a stopped worker)
    bool no_shell = false;                   // the firmware has no shell over SMP (rc 8 answers)

    // Adds a setting as the device describes it: names, length and type groups, and the type's
    // definition group for an enumeration.
    void add(const QString& name, qint64 id, const QString& type, qint64 length, const QString& value,
             const StatEntries& members = {}) {
        groups[QStringLiteral("qvl_cfg_names")].append({name, id});
        groups[QStringLiteral("qvl_cfg_itm_%1_len").arg(id)] = {{QStringLiteral("length"), length}};
        groups[QStringLiteral("qvl_cfg_itm_%1_type").arg(id)] = {{QStringLiteral("uint8_t"), 1}, {type, 0}};
        if (!members.isEmpty()) groups[QStringLiteral("qvl_cfg_type_") + type] = members;
        Setting setting;
        setting.value = value;
        setting.members = members;
        settings[name] = setting;
    }

    bool device_connected() const override { return connected; }
    bool configuration_enabled() const override { return enabled; }

    QFuture<ConfigAnswer> shell_command(const QString& cmd, tw::Seconds timeout) override {
        commands << cmd;
        if (command_failure) return failed<ConfigAnswer>(*command_failure);
        if (abandon_commands) {
            QPromise<ConfigAnswer> promise;  // destroyed unfinished: the future ends cancelled
            promise.start();
            return promise.future();
        }
        if (no_shell) return answer(shell_answer(8));
        const std::optional<QString> output = run_command(cmd);
        if (!output)
            return answer(
                ConfigAnswer::failed(ConfigFailureKind::NoAnswer,
                                     QStringLiteral("No response from the device within %1 s").arg(timeout.count())));
        return answer(ConfigAnswer::of(*output));
    }

    QFuture<StatEntries> get_stat_group_data(const QString& group) override {
        group_reads << group;
        if (!groups.contains(group))
            return failed<StatEntries>(
                QStringLiteral("SMP error response for stat group '%1': type=ErrorResponse rc=2").arg(group));
        return answer(groups.value(group));
    }

    QStringList writes() const {
        QStringList out;
        for (const QString& c : commands)
            if (c.count(' ') >= 2) out << c;
        return out;
    }

private:
    // What a shell exec error answer makes of a command.
    static ConfigAnswer shell_answer(qint64 rc) {
        smp::RawResponse raw;
        raw.map = QCborMap{{QStringLiteral("rc"), rc}};
        return config_answer_from(smp::Response<smp::ShellExecResponse>(raw));
    }

    // The shell's output; none for a silent setting.
    std::optional<QString> run_command(const QString& cmd) {
        const QString args = cmd.mid(4);  // after "cfg "
        const qsizetype blank = args.indexOf(' ');
        const QString name = blank < 0 ? args : args.left(blank);
        if (!settings.contains(name)) return QString();
        Setting& s = settings[name];
        if (blank < 0) {
            if (s.silent) return std::nullopt;
            if (s.empty_answers != 0) {
                if (s.empty_answers > 0) --s.empty_answers;
                return QStringLiteral("\r\n");
            }
            return s.readback.value_or(s.value) + QStringLiteral("\r\n");
        }
        const QString value = args.mid(blank + 1);
        s.value = value;
        for (const auto& [member, number] : s.members)
            if (QString::number(number) == value) s.value = member;
        return QString();
    }

    template <class T>
    QFuture<T> answer(const T& value) {
        auto promise = std::make_shared<QPromise<T>>();
        promise->start();
        auto deliver = [promise, value] {
            promise->addResult(value);
            promise->finish();
        };
        QFuture<T> future = promise->future();
        if (delay_ms > 0) {
            ++answers_pending;
            QTimer::singleShot(delay_ms, [this, deliver] {
                --answers_pending;
                deliver();
            });
        } else {
            deliver();
        }
        return future;
    }

    template <class T>
    QFuture<T> failed(const QString& text) {
        QPromise<T> promise;
        promise.start();
        promise.setException(std::make_exception_ptr(ConfigError(text)));
        promise.finish();
        return promise.future();
    }
};
