/*
 * Decides from the device's images and the files chosen for them whether programming may start,
 * and which ticked files repeat or precede what the device runs. The answers are worked out afresh
 * from what the setters last stored, and reasons and lists follow the order of images().
 */
#include "gui/firmware_tab_model.h"

#include "device/operations/update_checks.h"
#include "gui/diagnostics.h"

#include <QStringList>
#include <algorithm>

const QList<UpdateableFw>& FirmwareTabModel::images() {
    static const QList<UpdateableFw> order{UpdateableFw::UserFw, UpdateableFw::BleFw};
    return order;
}

QString FirmwareTabModel::display_name(UpdateableFw fw) { return fw_label_in_sentence(fw); }

// Reasons are tried from the widest to the narrowest: the window's state, then no tick at all,
// then the files. An absent state also differs from ConnectedIdle, so it is explained by
// why_not_idle too.
QString FirmwareTabModel::why_program_blocked(std::optional<UIState> state) const {
    if (state != UIState::ConnectedIdle) return why_not_idle(state);
    const bool any_ticked =
        std::any_of(images().begin(), images().end(), [this](UpdateableFw fw) { return choice(fw).ticked; });
    if (!any_ticked) return QStringLiteral("No firmware chosen: tick a firmware panel");
    return file_problems();
}

QString FirmwareTabModel::file_problems() const {
    QStringList problems;
    for (UpdateableFw fw : images()) {
        const Choice chosen = choice(fw);
        // An unticked image cannot block: with only BleFw ticked and valid, a bad UserFw file adds
        // no line.
        if (!chosen.ticked || chosen.valid) continue;
        const QString problem = chosen.problem.isEmpty() ? QStringLiteral("The file is being checked") : chosen.problem;
        problems << QStringLiteral("%1: %2").arg(fw_label(fw), problem);
    }
    return problems.join(QLatin1Char('\n'));
}

QList<UpdateableFw> FirmwareTabModel::same_as_device() const {
    QList<UpdateableFw> same;
    for (UpdateableFw fw : images()) {
        const Choice chosen = choice(fw);
        // The version is tested before it is dereferenced; a file without one is not compared.
        if (chosen.ticked && chosen.version &&
            update_checks::firmware_matches_device(device_firmware(fw), *chosen.version, chosen.hash))
            same << fw;
    }
    return same;
}

QList<UpdateableFw> FirmwareTabModel::older_than_device() const {
    QList<UpdateableFw> older;
    for (UpdateableFw fw : images()) {
        const Choice chosen = choice(fw);
        if (chosen.ticked && chosen.version && update_checks::is_older_firmware(*chosen.version, device_firmware(fw)))
            older << fw;
    }
    return older;
}
