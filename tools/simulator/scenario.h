#pragma once
// What a virtual tracker is and how it misbehaves, read from a JSON scenario. Every key is
// optional; the defaults describe a healthy tracker on current firmware (see README.md).

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <optional>
#include <stdexcept>

namespace sim {

class ScenarioError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An ordered list of statistics fields (name, value) as the device lists them.
using StatFields = QList<QPair<QString, qint64>>;

struct ImageEntry {
    std::optional<int> image;  // absent: the entry carries no "image" member
    int slot = 0;
    QString version;
    QByteArray hash;  // 32 bytes
    bool bootable = true;
    bool pending = false;
    bool confirmed = false;
    bool active = false;
    bool permanent = false;
    QByteArray data;  // the image itself when known (an upload or a file)
};

struct ControllerScenario {
    QList<ImageEntry> images;  // as reported; slot 0 first by convention
    QList<QPair<QString, StatFields>> stats;
    // Faults of the image path
    int upload_failures = 0;           // image upload: the first N uploads fail at some chunk
    int upload_fail_offset = 0;        // the chunk offset at which a failing upload is refused
    bool swap_fails = false;           // a confirmed image is not applied at reset
    bool always_report_build = false;  // versions reported with ".build" even when it is 0
};

struct ConfigSetting {
    QString name;
    int id = 0;
    QString type;  // an integer type, "string", or an enumeration's name
    int length = 0;
    QString value;                    // for an enumeration: the member's name
    std::optional<QString> readback;  // "cfg NAME" always answers this text
    bool silent = false;              // "cfg NAME" never answers at all
};

struct ConfigType {
    QString name;
    StatFields members;  // name -> value, in order
};

struct Scenario {
    QString serial = QStringLiteral("TW000001");
    int buf_size = 1024;
    int buf_count = 4;
    bool mcumgr_params = true;          // false: the command is unknown (rc 8)
    std::optional<QString> echo_reply;  // a fixed (wrong) echo answer
    int reset_quiet_ms = 300;
    // Booting ("boot"): from a reset until the application runs (default reset_quiet_ms), the
    // time a swap adds, the application's first line ("" none), and how long the bootloader
    // waits for serial recovery after the swap.
    std::optional<int> boot_app_ms;
    int boot_swap_ms = 0;
    QString boot_banner = QStringLiteral("*** Booting nRF Connect SDK v2.6.1 ***");
    int boot_recovery_window_ms = 0;
    int buffer_hold_ms = 0;  // how long the device takes per SMP request (its buffer stays in use)
    int app_ms() const { return boot_app_ms.value_or(reset_quiet_ms); }
    int reenumerate_ms = 200;
    bool port_never_returns = false;  // after a UART switch the port stays gone

    ControllerScenario user;                 // the nRF9151
    ControllerScenario ble;                  // the BLE controller
    std::optional<StatFields> capabilities;  // the "qvl_capabilities" group; none: absent

    bool smp_shell = true;   // shell exec over SMP; false: rc 8
    bool text_shell = true;  // the plain console on the line
    QString prompt = QStringLiteral("uart:~$ ");
    QString success_text;  // "" -> by smp_shell (older firmware misspells it)

    QString modem_version = QStringLiteral("nrf9151-ntn_1.0.1");
    QString modem_update_version = QStringLiteral("nrf9151-ntn_1.0.2");
    QString modem_delta_version = QStringLiteral("nrf9151-ntn_1.0.2");
    int modem_version_not_ready = 0;   // the first N "modem version" answers are empty
    int modem_update_failures = 0;     // the first N update commands fail
    bool modem_version_stays = false;  // an update succeeds but the version does not change

    std::optional<QString> network_info;  // "HASH,VERSION"; none: "no metadata available"
    QString network_info_new_version = QStringLiteral("2");
    int network_version_not_ready = 0;  // the first N "network version" answers are empty
    int network_update_failures = 0;

    int fs_upload_failures = 0;  // file upload: the first N uploads fail at some chunk
    int fs_upload_fail_offset = 0;

    QList<ConfigSetting> config;
    QList<ConfigType> config_types;

    // Line faults
    bool silent = false;                // never answers anything
    int corrupt_crc_every = 0;          // every Nth SMP response has a broken CRC
    QByteArray garbage_between_frames;  // written before every SMP response
    bool stray_marker = false;          // a cut-off frame (start marker, no line feed) before every response
    QString damaged_copy;               // "first" / "last": every response twice, that copy with a bad CRC
    int lost_last_answers = 0;          // the answers completing the first N uploads are lost
    int reset_at_offset = -1;           // >=0: once, a reset instead of the upload answer reaching it
    int vanish_at_offset = -1;          // >=0: once, the port goes for good instead of that answer
    int hold_upload_at_offset = -1;     // >=0: upload answers reaching it wait for a release (control 'R')
    int log_interval_ms = 0;            // >0: a log line this often while logging is on
    QString log_line = QStringLiteral("[00:00:01.000,000] <inf> app: heartbeat");
    bool logging_at_boot = true;

    QString effective_success_text() const;

    // Defaults only.
    static Scenario defaults();
    // Throws ScenarioError for a value of the wrong kind or an unreadable image file.
    static Scenario from_json(const QJsonObject& object);
    static Scenario from_file(const QString& path);
};

// Version text as the device reports it: major.minor.revision, plus .build when non-zero.
QString image_version_text(const QByteArray& image, bool always_build);
// The image's SHA-256 TLV when it has one, else the SHA-256 of the whole file.
QByteArray image_hash(const QByteArray& image);

}  // namespace sim
