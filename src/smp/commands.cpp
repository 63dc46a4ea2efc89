/*
 * Turns typed MCUmgr requests into CBOR maps, and CBOR answers back into typed structs. On the way
 * out an encode() fills a map and make() adds op, group and command. On the way in
 * RawResponse::from_packet() parses the payload, error() tells failure from success, and the
 * Response template hands a success on to a decode(). An answer is kept in two forms: the QCborMap
 * for ordinary fields, and the payload bytes, walked again with a QCborStreamReader where an
 * integer may not fit qint64. That second walk relies on from_packet() having accepted the bytes
 * first. What cannot be read leaves through malformed() as SmpMalformedResponse.
 */
#include "smp/commands.h"

#include "support/terminal_text.h"

#include <QCborArray>
#include <QCborStreamReader>
#include <QCborValue>
#include <limits>

namespace smp {
namespace {

// 2^63 - 1, held unsigned so that to_signed() can compare it with a quint64 argument without a
// signed conversion.
constexpr quint64 LARGEST_SIGNED = quint64(std::numeric_limits<qint64>::max());

// The texts may quote the device (field names): escaped, so that no control character or NUL
// reaches a terminal or cuts the message short.
[[noreturn]] void malformed(const QString& text) { throw SmpMalformedResponse(tw::printable(text).toStdString()); }

// What a CBOR value is, in words, for a field that should have been an integer.
QString kind_of(const QCborValue& v) {
    switch (v.type()) {
        case QCborValue::Integer:
            return QStringLiteral("an integer");
        case QCborValue::Double:
            return QStringLiteral("a floating-point number");
        case QCborValue::String:
            return QStringLiteral("a text");
        case QCborValue::ByteArray:
            return QStringLiteral("a byte string");
        case QCborValue::Array:
            return QStringLiteral("an array");
        case QCborValue::Map:
            return QStringLiteral("a map");
        case QCborValue::True:
        case QCborValue::False:
            return QStringLiteral("a boolean");
        case QCborValue::Null:
            return QStringLiteral("null");
        case QCborValue::Undefined:
            return QStringLiteral("undefined");
        default:
            break;
    }
    // Tested after the switch because Qt gives some known tags, such as date-times and URLs, type
    // values of their own; isTag() covers these too.
    return v.isTag() ? QStringLiteral("a tagged value") : QStringLiteral("a value of another CBOR type");
}

// Why a payload that Qt's CBOR parser refused cannot be read, in plain words.
QString parse_failure(const QCborError& error) {
    switch (error.c) {
        case QCborError::NestingTooDeep:
            return QStringLiteral("Malformed response: the payload is too deeply nested");
        case QCborError::InvalidUtf8String:
            return QStringLiteral("Malformed response: a text in the payload is not UTF-8");
        case QCborError::EndOfFile:
            return QStringLiteral("Malformed response: the payload ends in the middle of a CBOR value");
        case QCborError::GarbageAtEnd:
            return QStringLiteral("Malformed response: bytes after the payload's CBOR value");
        case QCborError::DataTooLarge:
            return QStringLiteral("Malformed response: the payload declares more data than it holds");
        default:
            break;
    }
    // Codes without a sentence of their own keep Qt's wording, so the cause is not lost.
    return QStringLiteral("Malformed response: the payload is not valid CBOR (%1)").arg(error.toString());
}

// The integer the reader stands on, if it stands on one; the reader then moves past it.
std::optional<CborInteger> read_integer(QCborStreamReader& reader) {
    // Stays empty, with the reader not moved, when the value is something else: the caller can
    // then still consume that value, as read_fields() does to name its kind. For -1 the reader
    // gives 1, stored as argument 0; for -2^64 it gives 0, stored as 2^64 - 1.
    std::optional<CborInteger> out;
    if (reader.isUnsignedInteger()) out = CborInteger{false, reader.toUnsignedInteger()};
    // The reader gives 1 + argument, which wraps to 0 for -2^64: minus one wraps it back.
    else if (reader.isNegativeInteger()) out = CborInteger{true, quint64(reader.toNegativeInteger()) - 1};
    if (out) reader.next();
    return out;
}

// Calls `on_entry(key, reader)` for each entry of the top-level map of a payload that
// QCborValue has parsed already (so it is well-formed); `on_entry` consumes the value and
// returns false to stop.
template <class F>
void for_each_top_level_entry(const QByteArray& payload, F on_entry) {
    QCborStreamReader reader(payload);
    // The empty payload of a bare header holds no map, so on_entry() is not called for it.
    if (!reader.isMap() || !reader.enterContainer()) return;
    while (reader.hasNext() && reader.lastError() == QCborError::NoError) {
        // Reading the key also moves the reader on, so on_entry() starts on the value.
        const QCborValue key = QCborValue::fromCbor(reader);
        if (!on_entry(key, reader)) return;
    }
}

// The exact integer under a top-level text key, if the value there is an integer.
std::optional<CborInteger> top_level_integer(const QByteArray& payload, const QString& key) {
    std::optional<CborInteger> out;
    for_each_top_level_entry(payload, [&](const QCborValue& k, QCborStreamReader& reader) {
        if (!k.isString() || k.toString() != key) {
            reader.next();
            return true;
        }
        // Stays empty if this first value is not an integer; a later duplicate of the key is not
        // looked at.
        out = read_integer(reader);  // the first entry of that key, as QCborMap::value() takes it
        return false;
    });
    return out;
}

// An upload answer's `off`: unsigned on the wire, and within what an image can be.
qint64 offset_value(const QCborMap& map, const QByteArray* payload, const char* what) {
    // A missing key gives an undefined value, which is not an integer and so falls through to the
    // last message below.
    const QCborValue v = map.value(QLatin1String("off"));
    if (v.isInteger()) {
        if (v.toInteger() < 0)
            malformed(QStringLiteral("Malformed %1 response: offset %2 is negative")
                          .arg(QLatin1String(what))
                          .arg(v.toInteger()));
        return v.toInteger();
    }
    // The map holds no 64-bit signed integer here, but the bytes can still tell a too large one
    // from a missing field or another type. An offset of 2^63 is a double in the map, yet is
    // reported as 9223372036854775808.
    if (payload) {
        if (const auto exact = top_level_integer(*payload, QStringLiteral("off")))
            malformed(QStringLiteral("Malformed %1 response: offset %2 is beyond any image")
                          .arg(QLatin1String(what), exact->text()));
    } else if (v.isDouble() && v.toDouble() >= 9.2233720368547758e18) {
        // The bound in the test is 2^63, the first value qint64 cannot hold. In the map an integer
        // that large and a float of the same size look alike, so the message gives no exact
        // number.
        malformed(QStringLiteral("Malformed %1 response: an offset of 2^63 or more is beyond any image")
                      .arg(QLatin1String(what)));
    }
    malformed(
        QStringLiteral("Malformed %1 response: field 'off' missing or of the wrong type").arg(QLatin1String(what)));
}

// A missing key yields the type Undefined, so the one comparison catches both an absent field and
// a wrong type.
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
    // Both texts go into one arg() call, which fills the markers in a single pass: a "%1" inside a
    // key sent by the device is left as it is.
    malformed(QStringLiteral("Malformed %1 response: field '%2' is not an integer").arg(QLatin1String(what), key));
}

// The test must come before toInteger(). A whole float such as 3.0 is refused too, since its type
// is Double.
qint64 integer_value(const QCborValue& v, const QString& key, const char* what) {
    if (!v.isInteger()) not_an_integer(key, what);
    return v.toInteger();
}

// Absent: nullopt. Present: must be an integer.
std::optional<qint64> optional_int(const QCborMap& map, const char* key, const char* what) {
    const QCborValue v = map.value(QLatin1String(key));
    // Only an undefined value counts as absent. A null is present, so integer_value() refuses it.
    if (v.isUndefined()) return std::nullopt;
    return integer_value(v, QLatin1String(key), what);
}

// Qt reads the CBOR integer -2^64 as the integer 0 (every other integer beyond 64 bits becomes a
// double): so that an `rc` of -2^64 cannot pass for success, a payload holding one is refused.
bool holds_minus_2_pow_64(QCborStreamReader& reader, int depth) {
    // Walks the items of one container, starting with the payload's outermost value. The keys of a
    // map come up in the same loop as its values, so both are tested.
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
                // The inner call has read to the end of the container, which is where
                // leaveContainer() needs the reader to be before it steps out.
                if (!reader.leaveContainer()) return false;
                break;
            default:
                if (!reader.next()) return false;
        }
    }
    // False also results from a reader error, so the answer is only meaningful for a payload
    // QCborValue has parsed already. from_packet() keeps that order.
    return false;
}

// The body defaults to an empty map, which is what the reads without parameters carry.
Request make(Op op, quint16 group, quint8 command, QCborMap body = {}) {
    return Request{.op = op, .group = group, .command = command, .body = std::move(body)};
}

}  // namespace

std::optional<qint64> CborInteger::to_signed() const {
    // One bound serves both signs, because a negative value is -1 - argument: the argument 2^63 -
    // 1 gives either 2^63 - 1 or -2^63, the two ends of qint64.
    if (argument > LARGEST_SIGNED) return std::nullopt;
    return negative ? -1 - qint64(argument) : qint64(argument);
}

QString CborInteger::text() const {
    if (!negative) return QString::number(argument);
    // Written out because argument + 1 would wrap to 0 here. Other negatives take the line below:
    // argument 4 gives "-5".
    if (argument == std::numeric_limits<quint64>::max()) return QStringLiteral("-18446744073709551616");
    return QLatin1Char('-') + QString::number(argument + 1);
}

QString ErrorInfo::to_string() const {
    if (v2) {
        return group ? QStringLiteral("group=%1 rc=%2").arg(*group).arg(rc) : QStringLiteral("rc=%1").arg(rc);
    }
    // `rsn` goes in with the last arg() call, so a marker such as "%1" within the device's text is
    // not filled in.
    return rsn.isEmpty() ? QStringLiteral("rc=%1").arg(rc) : QStringLiteral("rc=%1 rsn='%2'").arg(rc).arg(rsn);
}

std::optional<ErrorInfo> RawResponse::error() const {
    const QCborValue err = map.value(QLatin1String("err"));
    // An `err` map is looked at before a top-level `rc` and is an error in itself, even when its
    // own `rc` is absent or 0.
    if (err.isMap()) {
        ErrorInfo info;
        info.v2 = true;
        const QCborMap m = err.toMap();
        info.rc = optional_int(m, "rc", "error").value_or(0);
        if (const auto g = optional_int(m, "group", "error")) {
            // Checked before the narrowing to quint16, where 65536 would become 0 and name the OS
            // group.
            if (*g < 0 || *g > 0xffff)
                malformed(QStringLiteral("Malformed error response: group %1 is out of range").arg(*g));
            info.group = quint16(*g);
        }
        return info;
    }
    // An `rc` that is not an integer must not pass for success.
    const qint64 rc = optional_int(map, "rc", "error").value_or(0);
    // An absent `rc` and an `rc` of 0 both mean success, so an empty map is a success as well.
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
    // The map stays empty, so error() finds nothing and the answer passes for a success. Decoders
    // with a required field still refuse it.
    if (packet.payload.isEmpty()) return out;  // some servers answer a bare header
    QCborParserError error;
    const QCborValue value = QCborValue::fromCbor(packet.payload, &error);
    if (error.error != QCborError::NoError) malformed(parse_failure(error.error));
    if (!value.isMap())
        malformed(QStringLiteral("Malformed response: payload is not a CBOR map but %1").arg(kind_of(value)));
    // The bytes have to be walked again because `value` no longer shows the difference: -2^64 is
    // already 0 in it. This comes after the parse, since the walk does not report broken CBOR.
    QCborStreamReader reader(packet.payload);
    if (holds_minus_2_pow_64(reader, 0)) malformed(QStringLiteral("Malformed response: an integer beyond 64 bits"));
    out.map = value.toMap();
    // Set only after the checks above, so the functions that re-read the bytes find a parsed CBOR
    // map in them.
    out.payload = packet.payload;
    return out;
}

// The base class is initialized before `_info`, so the message is built from `info` before its
// contents are moved away.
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
    // required() has already checked for the type Integer, so toInteger() does not get a double to
    // convert.
    out.buf_size = required(map, "buf_size", QCborValue::Integer, "MCUmgr parameters").toInteger();
    // A count the device leaves out becomes 0 and cannot be told from a reported 0.
    out.buf_count = optional_int(map, "buf_count", "MCUmgr parameters").value_or(0);
    return out;
}

Request McumgrParamsRequest::encode() const { return make(Op::Read, group::OS, command::OS_MCUMGR_PARAMS); }

// ---- Image ----

ImageStateResponse ImageStateResponse::decode(const QCborMap& map) {
    ImageStateResponse out;
    const QCborArray images = required(map, "images", QCborValue::Array, "image state").toArray();
    // One unusable entry refuses the whole answer; no shortened list is returned.
    for (const QCborValue& entry : images) {
        if (!entry.isMap()) malformed(QStringLiteral("Malformed image state response: an image entry is not a map"));
        const QCborMap m = entry.toMap();
        ImageSlotState s;
        s.image = optional_int(m, "image", "image state");
        s.slot = optional_int(m, "slot", "image state").value_or(0);
        // Unlike the integers, the texts, the hash and the flags are not checked for their type:
        // an absent or mistyped one becomes empty or false without an error.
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

namespace {

// Shared by both decode() overloads. `payload` may be null; it is used only to word the error for
// a bad offset, not to get a valid one.
ImageUploadResponse image_upload_response(const QCborMap& map, const QByteArray* payload) {
    ImageUploadResponse out;
    out.off = offset_value(map, payload, "image upload");
    const QCborValue match = map.value(QLatin1String("match"));
    // Anything but a boolean leaves `match` unset, so a caller can tell "not reported" from false.
    if (match.isBool()) out.match = match.toBool();
    return out;
}

}  // namespace

ImageUploadResponse ImageUploadResponse::decode(const QCborMap& map) { return image_upload_response(map, nullptr); }

// Response<T> picks this overload, as its constructor prefers a decode() that accepts the whole
// RawResponse.
ImageUploadResponse ImageUploadResponse::decode(const RawResponse& answer) {
    return image_upload_response(answer.map, &answer.payload);
}

Request ImageUploadRequest::encode() const {
    QCborMap body;
    if (image) body.insert(QLatin1String("image"), *image);
    if (len) body.insert(QLatin1String("len"), *len);
    // `off` and `data` go into each chunk. The other keys depend only on whether the caller set
    // their fields; an offset of 0 does not add them.
    body.insert(QLatin1String("off"), off);
    if (!sha.isEmpty()) body.insert(QLatin1String("sha"), sha);
    body.insert(QLatin1String("data"), data);
    return make(Op::Write, group::IMAGE, command::IMAGE_UPLOAD, body);
}

// ---- Statistics ----

std::optional<qint64> StatGroupDataResponse::field(const QString& key) const {
    // A linear search: if the device sent a name twice, the first one is returned.
    for (const auto& [name, value] : fields)
        if (name == key) return value;
    return std::nullopt;
}

// Works from the map alone, where a counter above 2^63 - 1 is a double and is refused as not an
// integer. The RawResponse overload can name its exact value.
StatGroupDataResponse StatGroupDataResponse::decode(const QCborMap& map) {
    StatGroupDataResponse out;
    out.name = map.value(QLatin1String("name")).toString();
    const QCborMap fields = required(map, "fields", QCborValue::Map, "statistics").toMap();
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)  // QCborMap keeps the wire order
        out.fields.append({it.key().toString(), integer_value(it.value(), it.key().toString(), "statistics")});
    return out;
}

QList<StatField> StatGroupDataResponse::read_fields(const RawResponse& answer) {
    // Called for its exception only: a missing or mistyped `fields` throws here, so an empty list
    // from this function means an empty map.
    required(answer.map, "fields", QCborValue::Map, "statistics");
    QList<StatField> out;
    for_each_top_level_entry(answer.payload, [&](const QCborValue& key, QCborStreamReader& reader) {
        if (!key.isString() || key.toString() != QLatin1String("fields")) {
            reader.next();
            return true;
        }
        if (!reader.isMap()) return false;  // the first `fields` is the one QCborMap::value() took
        reader.enterContainer();
        while (reader.hasNext() && reader.lastError() == QCborError::NoError) {
            StatField field;
            const QCborValue name = QCborValue::fromCbor(reader);
            // A name that is not a text is kept in diagnostic notation, so that the integer key 7
            // is listed as "7".
            field.name = name.isString() ? name.toString() : name.toDiagnosticNotation(QCborValue::Compact);
            // Either branch consumes the value, which puts the reader on the next name even after
            // an unusable field.
            if (const auto value = read_integer(reader)) field.value = *value;
            else field.problem = kind_of(QCborValue::fromCbor(reader));
            // A problem with the value takes precedence over one with the name. With only the name
            // at fault, the integer stays in `value`.
            if (!name.isString() && field.problem.isEmpty())
                field.problem = QStringLiteral("a name that is not a text");
            out.append(field);
        }
        // Leaves the nested map without leaveContainer(). That works because false ends the walk
        // and the reader is not used again.
        return false;  // the first `fields`, as QCborMap::value() takes it
    });
    return out;
}

StatGroupDataResponse StatGroupDataResponse::decode(const RawResponse& answer) {
    StatGroupDataResponse out;
    out.name = answer.map.value(QLatin1String("name")).toString();
    // read_fields() records unusable fields without throwing; here the first of them refuses the
    // whole answer.
    for (const StatField& f : read_fields(answer)) {
        if (!f.problem.isEmpty())
            malformed(QStringLiteral("Malformed statistics response: field '%1' is not an integer (%2)")
                          .arg(f.name, f.problem));
        // Only meaningful once `problem` is known to be empty. A counter of 2^63 - 1 passes; 2^63
        // has no signed form and is refused with its exact digits.
        const auto value = f.value.to_signed();
        if (!value)
            malformed(QStringLiteral("Malformed statistics response: field '%1' (%2) is beyond the signed 64-bit range")
                          .arg(f.name, f.value.text()));
        out.fields.append({f.name, *value});
    }
    return out;
}

Request StatGroupDataRequest::encode() const {
    QCborMap body;
    body.insert(QLatin1String("name"), name);
    return make(Op::Read, group::STAT, command::STAT_GROUP_DATA, body);
}

// ---- File system ----

FileUploadResponse FileUploadResponse::decode(const QCborMap& map) {
    // Without the bytes, offset_value() judges by the map alone and cannot quote an offset that is
    // too large.
    return {offset_value(map, nullptr, "file upload")};
}

FileUploadResponse FileUploadResponse::decode(const RawResponse& answer) {
    return {offset_value(answer.map, &answer.payload, "file upload")};
}

Request FileUploadRequest::encode() const {
    QCborMap body;
    body.insert(QLatin1String("off"), off);
    body.insert(QLatin1String("data"), data);
    body.insert(QLatin1String("name"), name);
    // Sent whenever the caller has set it; `off` is not consulted.
    if (len) body.insert(QLatin1String("len"), *len);
    return make(Op::Write, group::FS, command::FS_FILE, body);
}

// ---- Shell ----

ShellExecResponse ShellExecResponse::decode(const QCborMap& map) {
    ShellExecResponse out;
    out.o = map.value(QLatin1String("o")).toString();
    out.ret = optional_int(map, "ret", "shell");
    // Tests presence, not value: a `ret` of 0 is kept, and `rc` is read only when `ret` is absent.
    // A `ret` that is not an integer has already thrown above.
    if (!out.ret) out.ret = optional_int(map, "rc", "shell");
    return out;
}

Request ShellExecRequest::encode() const {
    // Arguments travel as separate array items, so one with spaces needs no quoting: "echo" and "a
    // b" go out as ["echo", "a b"].
    QCborArray argv_array;
    for (const QString& arg : argv) argv_array.append(arg);
    QCborMap body;
    body.insert(QLatin1String("argv"), argv_array);
    return make(Op::Write, group::SHELL, command::SHELL_EXEC, body);
}

}  // namespace smp
