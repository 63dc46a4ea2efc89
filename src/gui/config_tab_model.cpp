#include "gui/config_tab_model.h"

namespace {

constexpr int NAMES_SHOWN = 4;

QString names_text(const QStringList& names) {
    if (names.size() <= NAMES_SHOWN) return names.join(QStringLiteral(", "));
    return QStringLiteral("%1 and %2 more")
        .arg(names.mid(0, NAMES_SHOWN - 1).join(QStringLiteral(", ")))
        .arg(names.size() - (NAMES_SHOWN - 1));
}

}  // namespace

QString config_failure_advice(ConfigFailureKind kind) {
    switch (kind) {
        case ConfigFailureKind::NoShell:
            return QStringLiteral(
                "Refresh cannot help: update the device firmware to a version that offers "
                "configuration.");
        case ConfigFailureKind::NotConnected:
            return QStringLiteral("Connect to the tracker again, then click Refresh.");
        case ConfigFailureKind::NoAnswer:
        case ConfigFailureKind::Other:
            return QStringLiteral("Check that the tracker is still attached, then click Refresh.");
        case ConfigFailureKind::EmptyAnswer:
        case ConfigFailureKind::ShellRefused:
        case ConfigFailureKind::ErrorAnswer:
            break;
    }
    return QStringLiteral(
        "Click Refresh to try again; if the same settings fail again, the device firmware may "
        "not support them.");
}

ConfigFailureText config_read_failure_text(const QList<ConfigReadFailure>& failures) {
    // One line per cause, in the order the causes first came, so eleven settings that failed
    // for one reason read as one line.
    QStringList causes;
    QList<QStringList> names_by_cause;
    QStringList advice;
    QStringList details;
    for (const ConfigReadFailure& f : failures) {
        qsizetype index = causes.indexOf(f.failure.text);
        if (index < 0) {
            causes << f.failure.text;
            names_by_cause << QStringList();
            index = causes.size() - 1;
        }
        names_by_cause[index] << f.ui_name;
        const QString advice_line = config_failure_advice(f.failure.kind);
        if (!advice.contains(advice_line)) advice << advice_line;
        details << QStringLiteral("%1: %2").arg(f.ui_name, f.failure.text);
    }
    QStringList lines;
    for (qsizetype i = 0; i < causes.size(); ++i)
        lines << QStringLiteral("%1: %2.").arg(names_text(names_by_cause.at(i)), causes.at(i));
    lines << advice;
    return {.informative = lines.join(QLatin1Char('\n')), .details = details.join(QLatin1Char('\n'))};
}
