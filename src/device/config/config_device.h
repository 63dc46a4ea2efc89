#pragma once
// What a configuration read or write needs of a tracker: whether one is connected and offers
// configuration, its statistics groups and its "cfg" shell commands. WorkerConfigDevice binds it
// to the device manager; tests bind it to a scripted fake. Calls are made on the GUI thread and
// answered later through the futures.

#include "device/config/config_field.h"
#include "support/clock.h"

#include <QFuture>
#include <QString>
#include <optional>
#include <stdexcept>

// Why a "cfg" command brought no value. The kind decides whether trying again can help.
enum class ConfigFailureKind {
    NoAnswer,      // nothing came back within the timeout
    EmptyAnswer,   // the shell ran the command and printed nothing
    ShellRefused,  // the shell's return code was not 0
    NoShell,       // the firmware runs no shell over SMP: no setting can be read or written
    ErrorAnswer,   // another SMP error answer
    NotConnected,  // no connection to a tracker (or it went away)
    Other,         // a port failure or a damaged answer
};

struct ConfigFailure {
    ConfigFailureKind kind = ConfigFailureKind::Other;
    QString text;  // the cause in a sentence, e.g. "No response from the device within 8 s"
};

// Whether another attempt of the same command may bring a value.
inline bool worth_retrying(ConfigFailureKind kind) {
    return kind != ConfigFailureKind::NoShell && kind != ConfigFailureKind::NotConnected;
}

// What one shell command brought: its output when the shell ran it, otherwise why not.
struct ConfigAnswer {
    QString output;
    std::optional<ConfigFailure> failure;

    static ConfigAnswer of(const QString& output) { return {output, std::nullopt}; }
    static ConfigAnswer failed(ConfigFailureKind kind, const QString& text) { return {{}, ConfigFailure{kind, text}}; }
};

// A configuration read or write that failed; what() is the cause as a sentence.
class ConfigError : public std::runtime_error {
public:
    explicit ConfigError(const QString& text, ConfigFailureKind kind = ConfigFailureKind::Other)
        : std::runtime_error(text.toStdString()), _kind(kind) {}
    explicit ConfigError(const ConfigFailure& failure) : ConfigError(failure.text, failure.kind) {}
    ConfigFailureKind kind() const { return _kind; }

private:
    ConfigFailureKind _kind;
};

class ConfigDevice {
public:
    virtual ~ConfigDevice() = default;
    virtual bool device_connected() const = 0;
    virtual bool configuration_enabled() const = 0;
    // One shell command line over SMP; a failure to reach the tracker at all arrives as a
    // ConfigError in the future, every other outcome as the answer.
    virtual QFuture<ConfigAnswer> shell_command(const QString& cmd, tw::Seconds timeout) = 0;
    // The group's entries in the device's order; fails on an SMP error answer.
    virtual QFuture<StatEntries> get_stat_group_data(const QString& group) = 0;
};
