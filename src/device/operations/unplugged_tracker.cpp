/*
 * Ends a session whose port has vanished and words the report by how far an update had got. The
 * steps run in a fixed order: drop the link, clear and close the UART switch, mark the session
 * disconnected, then report.
 */
#include "device/operations/unplugged_tracker.h"

#include "support/logging.h"

namespace {
const tw::Logger logger("DeviceManagerWorker");
}  // namespace

QString unplugged_text(const QString& serial, const QString& port, UnplugMoment moment) {
    // With no serial number and port COM5 the sentence starts "The tracker on COM5".
    const QString tracker =
        serial.isEmpty() ? QStringLiteral("The tracker on %1").arg(port) : QStringLiteral("The tracker %1").arg(serial);
    switch (moment) {
        case UnplugMoment::Idle:
            return QStringLiteral("%1 was unplugged").arg(tracker);
        case UnplugMoment::NothingApplied:
            return QStringLiteral("%1 was unplugged; it still runs the firmware it ran before").arg(tracker);
        case UnplugMoment::MaybeApplied:
            return QStringLiteral(
                       "%1 was unplugged while the update was being applied; it may start with the new "
                       "firmware or with the one it ran before. Connect it again to see which")
                .arg(tracker);
    }
    // Reached only for a value outside the enumerators, as each of them returns above.
    return {};
}

void end_unplugged_session(TrackerSession& session, const PortGone& gone, UnplugMoment moment) {
    const QString cause = QStringLiteral("The port %1 is gone: %2").arg(gone.port(), QString::fromUtf8(gone.what()));
    logger.error(QStringLiteral("Tracker unplugged: %1").arg(cause));
    session.drop_link();
    session.uart().forget_selection();
    try {
        // Closing may fail now that the port is gone. The failure is only logged, so that the
        // session is still marked disconnected and the report still goes out.
        session.uart().close();
    } catch (const std::exception& e) {
        logger.debug(
            QStringLiteral("Ignoring failure while closing the UART switch: %1").arg(QString::fromUtf8(e.what())));
    }
    session.set_connected(false);
    // The serial number is read after the link was dropped, so the session has to keep it beyond
    // drop_link().
    session.reports().unplugged(unplugged_text(session.tracker_serial(), gone.port(), moment), cause);
}
