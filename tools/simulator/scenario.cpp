/*
 * Builds a Scenario by laying JSON values over built-in defaults. from_file parses the text and
 * hands the object to from_json, which starts from defaults() and passes each current value as the
 * fallback of a typed getter, so an absent key changes nothing. The getters throw ScenarioError on
 * a value of the wrong kind. Image files go through the MCUboot header and TLV parsing, which
 * supplies the version and hash that the controller's image list carries.
 */
#include "scenario.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QtEndian>

namespace sim {

namespace {

constexpr quint32 IMAGE_MAGIC = 0x96f3b83d;
constexpr quint16 TLV_INFO_MAGIC = 0x6907;
constexpr quint16 TLV_SHA256 = 0x10;

// Reads integers at byte offsets in the image's own byte order. It holds a reference, so the image
// must outlive it, and it checks no bounds: callers make sure that the offset plus the width fits.
struct Reader {
    const QByteArray& data;
    bool big_endian;
    quint32 u32(qsizetype at) const {
        const auto* p = reinterpret_cast<const uchar*>(data.constData() + at);
        return big_endian ? qFromBigEndian<quint32>(p) : qFromLittleEndian<quint32>(p);
    }
    quint16 u16(qsizetype at) const {
        const auto* p = reinterpret_cast<const uchar*>(data.constData() + at);
        return big_endian ? qFromBigEndian<quint16>(p) : qFromLittleEndian<quint16>(p);
    }
};

// Finds the byte order by trying the magic both ways. The size check covers the 32-byte header, so
// callers holding a Reader may read the header fields without further checks.
std::optional<Reader> image_reader(const QByteArray& image) {
    if (image.size() < 32) return std::nullopt;
    Reader le{image, false};
    if (le.u32(0) == IMAGE_MAGIC) return le;
    Reader be{image, true};
    if (be.u32(0) == IMAGE_MAGIC) return be;
    return std::nullopt;
}

QByteArray sha256(const QByteArray& data) { return QCryptographicHash::hash(data, QCryptographicHash::Sha256); }

// Never returns, which lets the getters go straight on to the conversion after a failed check.
[[noreturn]] void bad(const QString& key, const char* what) {
    throw ScenarioError(QStringLiteral("scenario: \"%1\" must be %2").arg(key, QLatin1String(what)).toStdString());
}

bool get_bool(const QJsonObject& o, const QString& key, bool fallback) {
    if (!o.contains(key)) return fallback;
    if (!o[key].isBool()) bad(key, "true or false");
    return o[key].toBool();
}

int get_int(const QJsonObject& o, const QString& key, int fallback) {
    if (!o.contains(key)) return fallback;
    if (!o[key].isDouble()) bad(key, "a number");
    return o[key].toInt();
}

QString get_string(const QJsonObject& o, const QString& key, const QString& fallback) {
    if (!o.contains(key)) return fallback;
    if (!o[key].isString()) bad(key, "a text");
    return o[key].toString();
}

// Three cases are kept apart: an absent key keeps the fallback, null clears the value, and a text
// sets it. Null is thus the way to switch off a default such as network_info.
std::optional<QString> get_optional_string(const QJsonObject& o, const QString& key, std::optional<QString> fallback) {
    if (!o.contains(key)) return fallback;
    if (o[key].isNull()) return std::nullopt;
    if (!o[key].isString()) bad(key, "a text or null");
    return o[key].toString();
}

// Fields as [["name", value], ...] (order kept) or {"name": value} (JSON objects have no order:
// alphabetical).
StatFields read_fields(const QJsonValue& v, const QString& key) {
    StatFields out;
    if (v.isArray()) {
        for (const auto& pair : v.toArray()) {
            const auto a = pair.toArray();
            if (a.size() != 2 || !a[0].isString() || !a[1].isDouble()) bad(key, "a list of [name, number] pairs");
            // JSON numbers arrive as doubles, so integers are exact only up to 2^53, and a
            // fraction is cut off.
            out.append({a[0].toString(), qint64(a[1].toDouble())});
        }
    } else if (v.isObject()) {
        const auto o = v.toObject();
        for (auto it = o.begin(); it != o.end(); ++it) {
            if (!it.value().isDouble()) bad(key, "a map of numbers");
            out.append({it.key(), qint64(it.value().toDouble())});
        }
    } else {
        bad(key, "a list of [name, number] pairs or a map");
    }
    return out;
}

QByteArray read_file(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw ScenarioError(QStringLiteral("scenario: cannot read %1").arg(path).toStdString());
    return f.readAll();
}

// Fills in the data, version and hash only; slot and flags keep their defaults and are the
// caller's job. A relative path is resolved against the working directory of the process, not the
// scenario's folder.
ImageEntry entry_from_file(const QString& path, bool always_build) {
    ImageEntry e;
    e.data = read_file(path);
    // Needed before the next two calls, which do not fail on other files: they would give an empty
    // version and a hash of the whole file.
    if (!image_reader(e.data))
        throw ScenarioError(QStringLiteral("scenario: %1 is not an MCUboot image").arg(path).toStdString());
    e.version = image_version_text(e.data, always_build);
    e.hash = image_hash(e.data);
    return e;
}

ImageEntry running_image(const QString& version) {
    ImageEntry e;
    e.slot = 0;
    e.version = version;
    // There are no image bytes to hash, so the hash comes from the version text: "1.3.0" hashes
    // "image 1.3.0". The same version therefore has the same hash in each run.
    e.hash = sha256(("image " + version).toUtf8());
    e.confirmed = e.active = true;
    return e;
}

// Overlays one controller's keys on what c already holds. The three ways to name images are
// applied in order and each replaces the list, so "images" wins over "image_file", which wins over
// "version".
void read_controller(const QJsonValue& value, const QString& key, ControllerScenario& c) {
    if (!value.isObject()) bad(key, "an object");
    const auto o = value.toObject();
    c.upload_failures = get_int(o, "upload_failures", c.upload_failures);
    c.upload_fail_offset = get_int(o, "upload_fail_offset", c.upload_fail_offset);
    c.swap_fails = get_bool(o, "swap_fails", c.swap_fails);
    // Must be read before the images, because entry_from_file uses it to build the version text.
    c.always_report_build = get_bool(o, "always_report_build", c.always_report_build);
    if (o.contains("version")) c.images = {running_image(get_string(o, "version", {}))};
    if (o.contains("image_file")) {
        auto e = entry_from_file(get_string(o, "image_file", {}), c.always_report_build);
        e.confirmed = e.active = true;
        c.images = {e};
    }
    if (o.contains("images")) {
        if (!o["images"].isArray()) bad("images", "a list");
        // The list replaces the default image rather than adding to it, so an empty list leaves
        // the controller with no images.
        c.images.clear();
        for (const auto& item : o["images"].toArray()) {
            const auto io = item.toObject();
            ImageEntry e;
            // The file goes first because it assigns the whole entry; the keys below then override
            // single fields of it.
            if (io.contains("file")) e = entry_from_file(get_string(io, "file", {}), c.always_report_build);
            if (io.contains("image")) e.image = get_int(io, "image", 0);
            e.slot = get_int(io, "slot", 0);
            // Without a "version" key the one read from the file stays, or an empty text if there
            // was no file.
            e.version = get_string(io, "version", e.version);
            if (io.contains("hash")) e.hash = QByteArray::fromHex(get_string(io, "hash", {}).toLatin1());
            // The hash is taken from the "hash" key, else from the file, else from the version by
            // the same formula as running_image, so equal versions match across both.
            if (e.hash.isEmpty()) e.hash = sha256(("image " + e.version).toUtf8());
            e.bootable = get_bool(io, "bootable", true);
            e.pending = get_bool(io, "pending", false);
            e.confirmed = get_bool(io, "confirmed", false);
            // Unlike "image_file", a listed entry is neither active nor confirmed unless it says
            // so.
            e.active = get_bool(io, "active", false);
            e.permanent = get_bool(io, "permanent", false);
            c.images.append(e);
        }
    }
    if (o.contains("stats")) {
        if (!o["stats"].isObject()) bad("stats", "a map of groups");
        const auto groups = o["stats"].toObject();
        // Groups come out in alphabetical order, as the keys of a JSON object do; only the fields
        // inside a group can keep a chosen order, through the list form.
        for (auto it = groups.begin(); it != groups.end(); ++it)
            c.stats.append({it.key(), read_fields(it.value(), it.key())});
    }
}

// Width in bytes of a fixed-width integer type: "uint16_t" gives 2 and "int64_t" gives 8. Zero
// means not an integer, so a text or an enumeration.
int integer_width(const QString& type) {
    for (int bits : {8, 16, 32, 64})
        if (type == QStringLiteral("uint%1_t").arg(bits) || type == QStringLiteral("int%1_t").arg(bits))
            return bits / 8;
    return 0;
}

// "settings" and "types" are independent, and each replaces its whole default list. Giving only
// "settings" keeps the default enumeration, so new settings can still use tracking_mode_t.
void read_config(const QJsonValue& value, Scenario& s) {
    if (!value.isObject()) bad("config", "an object");
    const auto o = value.toObject();
    if (o.contains("settings")) {
        s.config.clear();
        int next_id = 1;
        for (const auto& item : o["settings"].toArray()) {
            const auto io = item.toObject();
            ConfigSetting c;
            c.name = get_string(io, "name", {});
            if (c.name.isEmpty()) bad("name", "a non-empty text");
            c.id = get_int(io, "id", next_id);
            // Numbering continues from the last id, given or not: ids of none, 10, none become 1,
            // 10, 11.
            next_id = c.id + 1;
            c.type = get_string(io, "type", "uint8_t");
            const int width = integer_width(c.type);
            // The default length follows the type: the integer's width, 32 for a string, and 1 for
            // anything else, which is taken as an enumeration.
            c.length = get_int(io, "length", width ? width : (c.type == "string" ? 32 : 1));
            c.value = get_string(io, "value", {});
            c.readback = get_optional_string(io, "readback", std::nullopt);
            c.silent = get_bool(io, "silent", false);
            s.config.append(c);
        }
    }
    if (o.contains("types")) {
        s.config_types.clear();
        const auto types = o["types"].toObject();
        for (auto it = types.begin(); it != types.end(); ++it)
            s.config_types.append({it.key(), read_fields(it.value(), it.key())});
    }
}

}  // namespace

QString image_version_text(const QByteArray& image, bool always_build) {
    const auto r = image_reader(image);
    if (!r) return {};
    // The version starts at offset 20 of the header: two single bytes, which need no byte order,
    // then a 16-bit revision and a 32-bit build number.
    const auto major = uchar(image[20]);
    const auto minor = uchar(image[21]);
    const auto revision = r->u16(22);
    const auto build = r->u32(24);
    QString text = QStringLiteral("%1.%2.%3").arg(major).arg(minor).arg(revision);
    if (build != 0 || always_build) text += QStringLiteral(".%1").arg(build);
    return text;
}

QByteArray image_hash(const QByteArray& image) {
    const auto r = image_reader(image);
    if (r) {
        // The TLV area follows the header, the body and the protected TLVs, whose sizes are added
        // here. With a 512-byte header, a 1000-byte body and no protected TLVs it starts at 1512.
        qsizetype at = qsizetype(r->u16(8)) + r->u32(12) + r->u16(10);
        if (at + 4 <= image.size() && r->u16(at) == TLV_INFO_MAGIC) {
            // The stored length counts the 4-byte info header too, so the end is worked out before
            // at moves past it. The file size caps it, so a cut-off image is not read beyond its
            // end.
            const qsizetype end = qMin<qsizetype>(image.size(), at + r->u16(at + 2));
            at += 4;
            while (at + 4 <= end) {
                const quint16 type = r->u16(at);
                const quint16 len = r->u16(at + 2);
                // The bounds test matters because mid() would silently return a shorter hash at
                // the end of the data.
                if (type == TLV_SHA256 && len == 32 && at + 4 + 32 <= end) return image.mid(at + 4, 32);
                // Steps over the entry's type, length and value, 36 bytes for a 32-byte value. The
                // step is at least 4, so the loop ends even on entries of length zero.
                at += 4 + len;
            }
        }
    }
    // Reached for data that is no image, for one without a TLV area where the header puts it, and
    // for one with no complete SHA-256 entry.
    return sha256(image);
}

// An explicit success_text wins; otherwise smp_shell picks the text. The misspelled one imitates
// older firmware, so its spelling must stay.
QString Scenario::effective_success_text() const {
    if (!success_text.isEmpty()) return success_text;
    return smp_shell ? QStringLiteral("Programmed successfully") : QStringLiteral("Programmed succesfully");
}

Scenario Scenario::defaults() {
    Scenario s;
    s.user.images = {running_image("1.3.0")};
    s.ble.images = {running_image("1.0.0")};
    s.capabilities = StatFields{{"modem_version", 1},       {"modem_delta_update", 1},   {"program_network_info", 1},
                                {"configuration", 1},       {"modem_firmware_major", 1}, {"modem_firmware_minor", 0},
                                {"modem_firmware_patch", 1}};
    // The form is HASH,VERSION: 64 hex digits, a comma and version 1.
    s.network_info = QString::fromLatin1(sha256("network info 1").toHex()) + ",1";
    // The values are positional and follow the field order of ConfigSetting: name, id, type,
    // length, value, readback, silent. A field added in the middle of that struct would shift
    // them.
    s.config = {
        {"gps_fix_timeout", 1, "uint16_t", 2, "120", {}, false},
        {"report_interval", 2, "uint32_t", 4, "3600", {}, false},
        {"temperature_offset", 3, "int8_t", 1, "-2", {}, false},
        {"device_label", 4, "string", 16, "Truck 7", {}, false},
        {"tracking_mode", 5, "tracking_mode_t", 1, "PERIODIC", {}, false},
        {"led_brightness", 6, "uint8_t", 1, "80", {}, false},
        {"altitude_offset", 7, "int16_t", 2, "-15", {}, false},
        {"geofence_radius", 8, "int32_t", 4, "250000", {}, false},
        {"odometer", 9, "uint64_t", 8, "123456789012", {}, false},
        {"clock_correction", 10, "int64_t", 8, "-5", {}, false},
        {"fallback_mode", 11, "tracking_mode_t", 1, "OFF", {}, false},
    };
    // The names must cover the values that the settings of this type use above, here PERIODIC and
    // OFF.
    s.config_types = {{"tracking_mode_t", {{"OFF", 0}, {"PERIODIC", 1}, {"MOTION", 2}}}};
    return s;
}

Scenario Scenario::from_json(const QJsonObject& o) {
    Scenario s = defaults();
    s.serial = get_string(o, "serial", s.serial);
    s.buf_size = get_int(o, "buf_size", s.buf_size);
    s.buf_count = get_int(o, "buf_count", s.buf_count);
    s.mcumgr_params = get_bool(o, "mcumgr_params", s.mcumgr_params);
    s.echo_reply = get_optional_string(o, "echo_reply", s.echo_reply);
    s.reset_quiet_ms = get_int(o, "reset_quiet_ms", s.reset_quiet_ms);
    s.reenumerate_ms = get_int(o, "reenumerate_ms", s.reenumerate_ms);
    if (o.contains("boot")) {
        if (!o["boot"].isObject()) bad("boot", "an object");
        const auto b = o["boot"].toObject();
        // Set only when the key is given; while it is empty, app_ms() follows reset_quiet_ms,
        // including a value from this same scenario.
        if (b.contains("app_ms")) s.boot_app_ms = get_int(b, "app_ms", 0);
        s.boot_swap_ms = get_int(b, "swap_ms", s.boot_swap_ms);
        s.boot_banner = get_string(b, "banner", s.boot_banner);
        s.boot_recovery_window_ms = get_int(b, "recovery_window_ms", s.boot_recovery_window_ms);
    }
    s.buffer_hold_ms = get_int(o, "buffer_hold_ms", s.buffer_hold_ms);
    s.port_never_returns = get_bool(o, "port_never_returns", s.port_never_returns);
    // Passing the default controller in means that a scenario naming only a fault keeps the
    // default image.
    if (o.contains("user")) read_controller(o["user"], "user", s.user);
    if (o.contains("ble")) read_controller(o["ble"], "ble", s.ble);
    // Null removes the group altogether, an absent key keeps the default fields, and a list or map
    // replaces them all without merging.
    if (o.contains("capabilities"))
        s.capabilities =
            o["capabilities"].isNull() ? std::nullopt : std::optional(read_fields(o["capabilities"], "capabilities"));
    s.smp_shell = get_bool(o, "smp_shell", s.smp_shell);
    s.text_shell = get_bool(o, "text_shell", s.text_shell);
    s.prompt = get_string(o, "prompt", s.prompt);
    s.success_text = get_string(o, "success_text", s.success_text);
    if (o.contains("modem")) {
        const auto m = o["modem"].toObject();
        s.modem_version = get_string(m, "version", s.modem_version);
        s.modem_update_version = get_string(m, "update_version", s.modem_update_version);
        s.modem_delta_version = get_string(m, "delta_version", s.modem_delta_version);
        s.modem_version_not_ready = get_int(m, "not_ready", s.modem_version_not_ready);
        s.modem_update_failures = get_int(m, "update_failures", s.modem_update_failures);
        s.modem_version_stays = get_bool(m, "version_stays", s.modem_version_stays);
    }
    s.network_info = get_optional_string(o, "network_info", s.network_info);
    if (o.contains("network")) {
        const auto n = o["network"].toObject();
        s.network_info_new_version = get_string(n, "new_version", s.network_info_new_version);
        s.network_version_not_ready = get_int(n, "not_ready", s.network_version_not_ready);
        s.network_update_failures = get_int(n, "update_failures", s.network_update_failures);
    }
    if (o.contains("fs")) {
        const auto f = o["fs"].toObject();
        s.fs_upload_failures = get_int(f, "upload_failures", s.fs_upload_failures);
        s.fs_upload_fail_offset = get_int(f, "upload_fail_offset", s.fs_upload_fail_offset);
    }
    if (o.contains("config")) read_config(o["config"], s);
    if (o.contains("faults")) {
        const auto f = o["faults"].toObject();
        s.silent = get_bool(f, "silent", s.silent);
        s.corrupt_crc_every = get_int(f, "corrupt_crc_every", s.corrupt_crc_every);
        s.garbage_between_frames = get_string(f, "garbage", {}).toUtf8();
        s.stray_marker = get_bool(f, "stray_marker", s.stray_marker);
        s.damaged_copy = get_string(f, "damaged_copy", s.damaged_copy);
        // Empty means no damaged copy. Another word is rejected here, so a typing error does not
        // pass as a scenario without the fault.
        if (!s.damaged_copy.isEmpty() && s.damaged_copy != "first" && s.damaged_copy != "last")
            throw ScenarioError(
                QStringLiteral("scenario: \"damaged_copy\" must be \"first\" or \"last\"").toStdString());
        s.lost_last_answers = get_int(f, "lost_last_answers", s.lost_last_answers);
        // The fallback for these offsets is -1, not 0, because 0 is a real offset and would switch
        // the fault on.
        s.reset_at_offset = get_int(f, "reset_at_offset", s.reset_at_offset);
        s.vanish_at_offset = get_int(f, "vanish_at_offset", s.vanish_at_offset);
        s.hold_upload_at_offset = get_int(f, "hold_upload_at_offset", s.hold_upload_at_offset);
        s.log_interval_ms = get_int(f, "log_interval_ms", s.log_interval_ms);
        s.log_line = get_string(f, "log_line", s.log_line);
        s.logging_at_boot = get_bool(f, "logging_at_boot", s.logging_at_boot);
    }
    return s;
}

Scenario Scenario::from_file(const QString& path) {
    QJsonParseError err{};
    const auto doc = QJsonDocument::fromJson(read_file(path), &err);
    // Catches both broken JSON and valid JSON of another shape, such as a list; only in the first
    // case does the parser's message name an error.
    if (!doc.isObject())
        throw ScenarioError(
            QStringLiteral("scenario %1: not a JSON object (%2)").arg(path, err.errorString()).toStdString());
    return from_json(doc.object());
}

}  // namespace sim
