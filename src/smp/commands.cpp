#include "smp/commands.h"

#include <QCborArray>
#include <QCborStreamReader>
#include <QCborValue>

namespace smp {
namespace {

[[noreturn]] void malformed(const QString& text) { throw SmpMalformedResponse(text.toStdString()); }

QCborValue required(const QCborMap& map, const char* key, QCborValue::Type type, const char* what) {
    const QCborValue v = map.value(QLatin1String(key));
    if (v.type() != type)
        malformed(QStringLiteral("Malformed %1 response: field '%2' missing or of the wrong type")
                      .arg(QLatin1String(what), QLatin1String(key)));
    return v;
}

// CBOR integers that do not fit 64 bits arrive as doubles (or bignum tags), and
// QCborValue::toInteger() converts a double without a range check: every integer a response
// carries is read through these, and anything but an integer is a malformed response.
[[noreturn]] void not_an_integer(const QString& key, const char* what) {
    malformed(QStringLiteral("Malformed %1 response: field '%2' is not an integer").arg(QLatin1String(what), key));
}

qint64 integer_value(const QCborValue& v, const QString& key, const char* what) {
    if (!v.isInteger()) not_an_integer(key, what);
    return v.toInteger();
}

// Absent: nullopt. Present: must be an integer.
std::optional<qint64> optional_int(const QCborMap& map, const char* key, const char* what) {
    const QCborValue v = map.value(QLatin1String(key));
    if (v.isUndefined()) return std::nullopt;
    return integer_value(v, QLatin1String(key), what);
}

// Qt reads the CBOR integer -2^64 as the integer 0 (every other integer beyond 64 bits becomes a
// double): so that an `rc` of -2^64 cannot pass for success, a payload holding one is refused.
bool holds_minus_2_pow_64(QCborStreamReader& reader, int depth) {
    while (reader.hasNext() && reader.lastError() == QCborError::NoError) {
        switch (reader.type()) {
            case QCborStreamReader::NegativeInteger:
                // The magnitude of -2^64 does not fit 64 bits either: it wraps to 0.
                if (quint64(reader.toNegativeInteger()) == 0) return true;
                reader.next();
                break;
            case QCborStreamReader::Array:
            case QCborStreamReader::Map:
                // Too deep or broken: QCborValue's own parse refuses it.
                if (depth > 1024 || !reader.enterContainer()) return false;
                if (holds_minus_2_pow_64(reader, depth + 1)) return true;
                if (!reader.leaveContainer()) return false;
                break;
            default:
                if (!reader.next()) return false;
        }
    }
    return false;
}

Request make(Op op, quint16 group, quint8 command, QCborMap body = {}) {
    return Request{op, group, command, std::move(body)};
}

}  // namespace

QString ErrorInfo::to_string() const {
    if (v2) {
        return group ? QStringLiteral("group=%1 rc=%2").arg(*group).arg(rc) : QStringLiteral("rc=%1").arg(rc);
    }
    return rsn.isEmpty() ? QStringLiteral("rc=%1").arg(rc) : QStringLiteral("rc=%1 rsn='%2'").arg(rc).arg(rsn);
}

std::optional<ErrorInfo> RawResponse::error() const {
    const QCborValue err = map.value(QLatin1String("err"));
    if (err.isMap()) {
        ErrorInfo info;
        info.v2 = true;
        const QCborMap m = err.toMap();
        info.rc = optional_int(m, "rc", "error").value_or(0);
        if (const auto g = optional_int(m, "group", "error")) {
            if (*g < 0 || *g > 0xffff)
                malformed(QStringLiteral("Malformed error response: group %1 is out of range").arg(*g));
            info.group = quint16(*g);
        }
        return info;
    }
    // An `rc` that is not an integer must not pass for success.
    const qint64 rc = optional_int(map, "rc", "error").value_or(0);
    if (rc != 0) {
        ErrorInfo info;
        info.rc = rc;
        info.rsn = map.value(QLatin1String("rsn")).toString();
        return info;
    }
    return std::nullopt;
}

QString RawResponse::to_string() const { return QCborValue(map).toDiagnosticNotation(QCborValue::Compact); }

RawResponse RawResponse::from_packet(const Packet& packet) {
    RawResponse out;
    out.header = packet.header;
    if (packet.payload.isEmpty()) return out;  // some servers answer a bare header
    QCborParserError error;
    const QCborValue value = QCborValue::fromCbor(packet.payload, &error);
    if (error.error != QCborError::NoError || !value.isMap())
        malformed(QStringLiteral("Malformed response: payload is not a CBOR map"));
    QCborStreamReader reader(packet.payload);
    if (holds_minus_2_pow_64(reader, 0)) malformed(QStringLiteral("Malformed response: an integer beyond 64 bits"));
    out.map = value.toMap();
    return out;
}

SmpErrorResponse::SmpErrorResponse(ErrorInfo info, const QString& context)
    : SmpFailure((context.isEmpty()
                      ? QStringLiteral("Device answered with an error: %1").arg(info.to_string())
                      : QStringLiteral("%1: device answered with an error: %2").arg(context, info.to_string()))
                     .toStdString()),
      _info(std::move(info)) {}

// ---- OS ----

EchoResponse EchoResponse::decode(const QCborMap& map) {
    return {required(map, "r", QCborValue::String, "echo").toString()};
}

Request EchoRequest::encode() const {
    QCborMap body;
    body.insert(QLatin1String("d"), d);
    return make(Op::Write, group::OS, command::OS_ECHO, body);
}

Request ResetRequest::encode() const {
    QCborMap body;
    if (force) body.insert(QLatin1String("force"), true);
    return make(Op::Write, group::OS, command::OS_RESET, body);
}

McumgrParamsResponse McumgrParamsResponse::decode(const QCborMap& map) {
    McumgrParamsResponse out;
    out.buf_size = required(map, "buf_size", QCborValue::Integer, "MCUmgr parameters").toInteger();
    out.buf_count = optional_int(map, "buf_count", "MCUmgr parameters").value_or(0);
    return out;
}

Request McumgrParamsRequest::encode() const { return make(Op::Read, group::OS, command::OS_MCUMGR_PARAMS); }

// ---- Image ----

ImageStateResponse ImageStateResponse::decode(const QCborMap& map) {
    ImageStateResponse out;
    const QCborArray images = required(map, "images", QCborValue::Array, "image state").toArray();
    for (const QCborValue& entry : images) {
        if (!entry.isMap()) malformed(QStringLiteral("Malformed image state response: an image entry is not a map"));
        const QCborMap m = entry.toMap();
        ImageSlotState s;
        s.image = optional_int(m, "image", "image state");
        s.slot = optional_int(m, "slot", "image state").value_or(0);
        s.version = m.value(QLatin1String("version")).toString();
        s.hash = m.value(QLatin1String("hash")).toByteArray();
        s.bootable = m.value(QLatin1String("bootable")).toBool();
        s.pending = m.value(QLatin1String("pending")).toBool();
        s.confirmed = m.value(QLatin1String("confirmed")).toBool();
        s.active = m.value(QLatin1String("active")).toBool();
        s.permanent = m.value(QLatin1String("permanent")).toBool();
        out.images.append(s);
    }
    out.split_status = optional_int(map, "splitStatus", "image state");
    return out;
}

Request ImageStateReadRequest::encode() const { return make(Op::Read, group::IMAGE, command::IMAGE_STATE); }

Request ImageStateWriteRequest::encode() const {
    QCborMap body;
    body.insert(QLatin1String("hash"), hash);
    body.insert(QLatin1String("confirm"), confirm);
    return make(Op::Write, group::IMAGE, command::IMAGE_STATE, body);
}

ImageUploadResponse ImageUploadResponse::decode(const QCborMap& map) {
    ImageUploadResponse out;
    out.off = required(map, "off", QCborValue::Integer, "image upload").toInteger();
    const QCborValue match = map.value(QLatin1String("match"));
    if (match.isBool()) out.match = match.toBool();
    return out;
}

Request ImageUploadRequest::encode() const {
    QCborMap body;
    if (image) body.insert(QLatin1String("image"), *image);
    if (len) body.insert(QLatin1String("len"), *len);
    body.insert(QLatin1String("off"), off);
    if (!sha.isEmpty()) body.insert(QLatin1String("sha"), sha);
    body.insert(QLatin1String("data"), data);
    return make(Op::Write, group::IMAGE, command::IMAGE_UPLOAD, body);
}

// ---- Statistics ----

std::optional<qint64> StatGroupDataResponse::field(const QString& key) const {
    for (const auto& [name, value] : fields)
        if (name == key) return value;
    return std::nullopt;
}

StatGroupDataResponse StatGroupDataResponse::decode(const QCborMap& map) {
    StatGroupDataResponse out;
    out.name = map.value(QLatin1String("name")).toString();
    const QCborMap fields = required(map, "fields", QCborValue::Map, "statistics").toMap();
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)  // QCborMap keeps the wire order
        out.fields.append({it.key().toString(), integer_value(it.value(), it.key().toString(), "statistics")});
    return out;
}

Request StatGroupDataRequest::encode() const {
    QCborMap body;
    body.insert(QLatin1String("name"), name);
    return make(Op::Read, group::STAT, command::STAT_GROUP_DATA, body);
}

// ---- File system ----

FileUploadResponse FileUploadResponse::decode(const QCborMap& map) {
    return {required(map, "off", QCborValue::Integer, "file upload").toInteger()};
}

Request FileUploadRequest::encode() const {
    QCborMap body;
    body.insert(QLatin1String("off"), off);
    body.insert(QLatin1String("data"), data);
    body.insert(QLatin1String("name"), name);
    if (len) body.insert(QLatin1String("len"), *len);
    return make(Op::Write, group::FS, command::FS_FILE, body);
}

// ---- Shell ----

ShellExecResponse ShellExecResponse::decode(const QCborMap& map) {
    ShellExecResponse out;
    out.o = map.value(QLatin1String("o")).toString();
    out.ret = optional_int(map, "ret", "shell");
    if (!out.ret) out.ret = optional_int(map, "rc", "shell");
    return out;
}

Request ShellExecRequest::encode() const {
    QCborArray argv_array;
    for (const QString& arg : argv) argv_array.append(arg);
    QCborMap body;
    body.insert(QLatin1String("argv"), argv_array);
    return make(Op::Write, group::SHELL, command::SHELL_EXEC, body);
}

}  // namespace smp
