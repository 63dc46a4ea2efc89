/*
 * Reads the tracker's versions through the session and passes each result to the session's
 * reports. The full read starts with the device firmware image, because its version decides the
 * features, and the modem and network info reads consult those features before sending a shell
 * command. The BLE image comes last, on its own UART, and the nRF9151's UART is selected again
 * afterwards. Answers that are not ready yet are asked for again, with a pause between tries.
 */
#include "device/operations/version_reads.h"

#include "device/operations/capability_query.h"
#include "device/operations/tracker_shell.h"
#include "smp/commands.h"
#include "support/logging.h"

#include <QRegularExpression>

namespace {
const tw::Logger logger("DeviceManagerWorker");

// Lines as the device sent them, split at CR, LF or CR LF; a line break at the very end does
// not start another (empty) line.
QStringList split_lines(const QString& text) {
    // CR LF must stand first in the pattern: otherwise its CR and LF would count as two breaks,
    // and "a\r\nb" would give an empty line between a and b.
    static const QRegularExpression breaks(QStringLiteral("\r\n|\r|\n"));
    QStringList lines = text.split(breaks);
    // An empty text splits into one empty entry, which goes here too, so it gives an empty list.
    // Only one entry is dropped: "a\n\n" still gives "a" and an empty line.
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    return lines;
}

// The order of the list decides: a pending image that stands before a confirmed one is taken. The
// pointer leads into `images`, so the caller must keep the list alive while using it.
const smp::ImageSlotState* first_confirmed_or_pending(const QList<smp::ImageSlotState>& images) {
    for (const smp::ImageSlotState& entry : images)
        if (entry.confirmed || entry.pending) return &entry;
    return nullptr;
}
}  // namespace

void VersionReads::read_all() {
    _session.link();
    logger.debug(QStringLiteral("Fetching device firmware version"));
    _session.select_uart(UartSelect::Uart9151);

    // Without a running image the features of the previous read stay.
    if (const std::optional<QString> version = read_running_image(UpdateableFw::UserFw))
        _session.set_features(CapabilityQuery(_session).fetch(*version));

    // Both reads look at the session's features, so they must come after the features were set
    // above.
    read_modem_version();
    read_network_info_version();

    if (_session.uart().ble_fw_handling()) {
        logger.debug(QStringLiteral("Fetching BLE firmware version"));
        _session.select_uart(UartSelect::UartBle);
        read_running_image(UpdateableFw::BleFw);
    }
    _session.select_uart(UartSelect::Uart9151);
}

// Asks whichever UART is selected at the moment; `fw` only labels the report, so the caller must
// select the matching UART first. Without a confirmed or pending image nothing is reported.
std::optional<QString> VersionReads::read_running_image(UpdateableFw fw) {
    const smp::ImageStateResponse state = _session.link().request_retry(smp::ImageStateReadRequest{}, 2);
    const smp::ImageSlotState* entry = first_confirmed_or_pending(state.images);
    if (!entry) return std::nullopt;
    _session.reports().fw_info(fw, FwInfo{entry->version, QString::fromLatin1(entry->hash.toHex())});
    return entry->version;
}

QString VersionReads::read_modem_version() {
    QString version = QStringLiteral("N/A");
    const UserFwFeatures features = _session.features();
    if (features.modem_version_command) {
        bool found = false;
        // A failed command and an answer without the wanted line are treated alike: each uses up
        // one try and is followed by the pause. The first match ends the loop.
        for (int attempt = 1; attempt <= READ_ATTEMPTS && !found; ++attempt) {
            try {
                const QString answer = TrackerShell(_session).command(QStringLiteral("modem version"),
                                                                      TrackerSession::SHELL_COMMAND_TIMEOUT);
                for (const QString& line : split_lines(answer)) {
                    const QString trimmed = line.trimmed();
                    // The line may stand anywhere in the answer, and all of it, trimmed, becomes
                    // the version.
                    if (trimmed.startsWith(QLatin1String("nrf9151"))) {
                        version = trimmed;
                        found = true;
                        break;
                    }
                }
            } catch (const PortGone&) {
                throw;  // an unplugged tracker answers no later attempt
            } catch (const std::exception& e) {
                logger.exception(QStringLiteral("Failed to fetch modem firmware version"), e);
            }
            if (!found) {
                logger.debug(QStringLiteral("Modem version not ready yet (attempt %1/%2); retrying in 3s")
                                 .arg(attempt)
                                 .arg(READ_ATTEMPTS));
                _session.wait(_retry_wait(Awaited::ModemVersionRetry, attempt));
            }
        }
        if (!found)
            logger.warning(QStringLiteral("Modem firmware version still unavailable after %1 attempts; giving up "
                                          "and reporting N/A")
                               .arg(READ_ATTEMPTS));
    } else {
        logger.warning(
            QStringLiteral("User firmware version is less than v1.0.0; skipping modem firmware version fetch"));
    }
    // Reported on every path that gets here, so listeners hear "N/A" as well.
    _session.reports().modem_version(ModemFwVersion{version});
    return version;
}

DeviceWait VersionReads::_retry_wait(Awaited what, int attempt) {
    const std::chrono::milliseconds pause = RETRY_WAIT;
    // The step bound covers all tries at their slowest, each a full shell timeout plus the pause:
    // the 20 pauses of 3 s alone make 60 s.
    return {.what = what,
            .bound = pause,
            .attempt = attempt,
            .attempts = READ_ATTEMPTS,
            .step_bound = READ_ATTEMPTS * (TrackerSession::SHELL_COMMAND_TIMEOUT + pause)};
}

// The second line of the `network version` answer: "hash,version" or the no-metadata notice.
QString VersionReads::_network_version_line() {
    TrackerShell shell(_session);
    QString response;
    // No failure is caught here, so a command that throws ends the read at once; only an empty
    // answer or a bare line break leads to another try. If the last try is empty too, the loop
    // falls through with it, and the line count below turns it into an error.
    for (int attempt = 1; attempt <= READ_ATTEMPTS; ++attempt) {
        response = shell.command(QStringLiteral("network version"), TrackerSession::SHELL_COMMAND_TIMEOUT);
        if (!response.isEmpty() && response != QLatin1String("\r\n")) break;
        _session.wait(_retry_wait(Awaited::NetworkVersionRetry, attempt));
    }
    logger.info(QStringLiteral("network version command response: %1").arg(response));
    const QStringList lines = split_lines(response);
    // An empty answer gives no lines and a bare CR LF gives one, so neither gets past this check.
    // "network version\r\nab12,1.4\r\n" gives two, and the second, "ab12,1.4", is returned.
    if (lines.size() < 2)
        throw DeviceManagerError(
            QStringLiteral("unexpected network version response: %1").arg(tw::logging::repr(response)).toStdString());
    return lines.at(1);
}

// A failed read does not reach the caller, so a full read can go on to the BLE firmware; only an
// unplugged tracker ends it.
void VersionReads::read_network_info_version() {
    _session.link();
    NetworkInfoVersion found;
    if (_session.features().program_network_info) {
        try {
            const QString value = _network_version_line();
            if (value.contains(QLatin1String("no metadata available"))) {
                found = NetworkInfoVersion{QStringLiteral("Unprogrammed"), QStringLiteral("Unprogrammed")};
                _session.reports().network_info_notice(
                    QStringLiteral("No Network Info found on device.\nPlease program Network Info"));
            } else {
                const QStringList fields = value.split(QLatin1Char(','));
                // "ab12,1.4" is stored with "1.4" first and "ab12" second. A line without a comma
                // has one field, which then fills both places.
                found = NetworkInfoVersion{fields.last(), fields.first()};
            }
        } catch (const PortGone&) {
            throw;
        } catch (const std::exception& e) {
            logger.warning(QStringLiteral("Failed to get network info version: %1").arg(QString::fromUtf8(e.what())));
            // `found` may have been set before the failure, so it goes back to its default value.
            found = NetworkInfoVersion{};
        }
    } else {
        logger.info(QStringLiteral("Skipping network info: not supported by device firmware"));
    }
    _session.reports().network_info_version(found);
}
