#pragma once
// The configuration tab's device reads: the settings' definitions from the device's statistics
// groups and one setting's value through the "cfg" shell command. Everything here runs as
// coroutines on the GUI thread and waits for the device without blocking it.

#include "device/config/config_device.h"
#include "support/clock.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QString>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>

// Awaits a QFuture (QCoro) on `context`'s thread. The awaiting coroutine is never resumed once
// `context` is gone (the tab was destroyed while waiting), so it cannot touch a dead tab. A future
// that ended without a result (its worker stopped) fails instead of handing out a missing value.
template <class T>
QCoro::Task<T> await_on(QObject* context, QFuture<T> future) {
    const QPointer<QObject> alive(context);
    std::exception_ptr failure;
    try {
        co_await QFuture<void>(future);  // rethrows a stored failure
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive) co_await std::suspend_always{};
    if (failure) std::rethrow_exception(failure);
    if (future.resultCount() == 0)
        throw ConfigError(QStringLiteral("Device manager stopped before answering"), ConfigFailureKind::NotConnected);
    co_return future.result();
}

// A fixed pause on the GUI thread through the clock seam (a timer of the event loop in real
// time); like await_on, never resumed once `context` is gone.
QCoro::Task<> pause_on(QObject* context, tw::Seconds wait);

// What a definition read produces: the settings in the device's order and the known types.
struct ConfigDefinitions {
    QList<ConfigField> fields;
    KnownConfigTypes known_types;
};

// Reads the names group: bare settings in the device's order. A name that cannot go into a
// command (is_usable_config_name) is left out with a warning naming it.
QCoro::Task<QList<ConfigField>> read_config_ids_and_names(QObject* context, std::shared_ptr<ConfigDevice> device);

// Hears which setting's description is read next: `done` of `total` are read, `name` is next.
using DefinitionProgress = std::function<void(int done, int total, const QString& name)>;

// Reads every setting's length, type and, once per enumerated type, its members. A missing type
// definition marks only the settings of that type; every other failure fails the whole read.
QCoro::Task<ConfigDefinitions> read_config_definitions(QObject* context, std::shared_ptr<ConfigDevice> device,
                                                       DefinitionProgress progress = {});

// "cfg {name}", up to three attempts with a pause after each answer without a value. Returns the
// answer untrimmed; fails with a ConfigError naming the cause of the last attempt. A firmware
// without a shell over SMP, or no connection, fails at once: trying again cannot help.
QCoro::Task<QString> read_config_value(QObject* context, std::shared_ptr<ConfigDevice> device, QString name);

// "cfg {name} {value}"; the answer is not looked at (the read-back tells the outcome).
QCoro::Task<> write_config_value(QObject* context, std::shared_ptr<ConfigDevice> device, QString name, QString value);
