#pragma once
// Typed SMP requests and responses for the MCUmgr commands this program uses.
// Each request type encodes itself into a generic Request and names its Response type;
// each response type decodes itself from the CBOR map of a success response.

#include "smp/packet.h"

#include <QByteArray>
#include <QCborMap>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <optional>
#include <stdexcept>

namespace smp {

namespace group {
constexpr quint16 OS = 0;
constexpr quint16 IMAGE = 1;
constexpr quint16 STAT = 2;
constexpr quint16 FS = 8;
constexpr quint16 SHELL = 9;
}  // namespace group

namespace command {
constexpr quint8 OS_ECHO = 0;
constexpr quint8 OS_RESET = 5;
constexpr quint8 OS_MCUMGR_PARAMS = 6;
constexpr quint8 IMAGE_STATE = 0;
constexpr quint8 IMAGE_UPLOAD = 1;
constexpr quint8 STAT_GROUP_DATA = 0;
constexpr quint8 FS_FILE = 0;
constexpr quint8 SHELL_EXEC = 0;
}  // namespace command

// Base of every failure the SMP library throws.
class SmpFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A response that cannot be read (not CBOR, too deeply nested, a text that is not UTF-8, not a
// map, a required field missing or of the wrong type, a number where an integer belongs, an
// offset no image can have). Device texts in the message are escaped (tw::printable).
class SmpMalformedResponse : public SmpFailure {
public:
    using SmpFailure::SmpFailure;
};

// One request as it goes on the wire: op, group, command and the CBOR map.
struct Request {
    Op op = Op::Read;
    quint16 group = 0;
    quint8 command = 0;
    QCborMap body;
};

// The error part of an error response. SMP v1: `rc` (non-zero) and an optional `rsn`;
// SMP v2: `err` {`group`, `rc`}.
struct ErrorInfo {
    bool v2 = false;  // true when the device answered with `err`
    qint64 rc = 0;
    QString rsn;                   // v1 only, may be empty
    std::optional<quint16> group;  // v2 only
    QString to_string() const;     // "rc=8" / "rc=8 rsn='...'" / "group=1 rc=3"
};

// Any CBOR integer, exactly: CBOR integers run from -2^64 to 2^64 - 1, QCborValue keeps only
// the signed 64-bit ones as integers (larger unsigned ones become doubles).
struct CborInteger {
    bool negative = false;
    quint64 argument = 0;  // the value is `argument`, or -1 - `argument` when negative
    std::optional<qint64> to_signed() const;
    QString text() const;  // decimal, also valid JSON
    bool operator==(const CborInteger&) const = default;
};

// Any response, decoded from one packet.
struct RawResponse {
    Header header;
    QCborMap map;
    QByteArray payload;  // the CBOR bytes, for integers beyond what `map` holds exactly

    bool is_error() const { return error().has_value(); }
    // Set when `rc` is present and non-zero, or `err` is present. Throws SmpMalformedResponse
    // when one of its numbers is not an integer (or a group beyond 16 bits).
    std::optional<ErrorInfo> error() const;
    // The map in CBOR diagnostic notation, e.g. {"r": "hi"}.
    QString to_string() const;

    // Throws SmpMalformedResponse naming what is wrong: not CBOR, too deeply nested, a text that
    // is not UTF-8, not a map.
    static RawResponse from_packet(const Packet& packet);
};

// Thrown by Response<T>::value() and by the upload loops when the device answered with an error.
class SmpErrorResponse : public SmpFailure {
public:
    explicit SmpErrorResponse(ErrorInfo info, const QString& context = {});
    const ErrorInfo& info() const { return _info; }

private:
    ErrorInfo _info;
};

// A typed response: either a success carrying T, or an error carrying ErrorInfo.
template <class T>
class Response {
public:
    explicit Response(RawResponse raw) : _raw(std::move(raw)), _error(_raw.error()) {
        if (_error) return;
        // Decoders that need the CBOR bytes themselves (exact 64-bit values) take the whole response.
        if constexpr (requires { T::decode(_raw); }) _value = T::decode(_raw);
        else _value = T::decode(_raw.map);
    }
    bool is_success() const { return !_error.has_value(); }
    bool is_error() const { return _error.has_value(); }
    // The decoded fields; throws SmpErrorResponse for an error response.
    const T& value() const {
        if (_error) throw SmpErrorResponse(*_error);
        return *_value;
    }
    // Only meaningful for an error response (an empty ErrorInfo otherwise).
    ErrorInfo error() const { return _error.value_or(ErrorInfo{}); }
    const RawResponse& raw() const { return _raw; }
    QString to_string() const { return _raw.to_string(); }

private:
    RawResponse _raw;
    std::optional<ErrorInfo> _error;
    std::optional<T> _value;
};

// ---- OS group -----------------------------------------------------------------------------

struct EchoResponse {
    QString r;
    static EchoResponse decode(const QCborMap& map);
};
struct EchoRequest {
    using Response = EchoResponse;
    QString d;
    Request encode() const;
};

struct ResetResponse {
    static ResetResponse decode(const QCborMap&) { return {}; }
};
struct ResetRequest {
    using Response = ResetResponse;
    bool force = false;  // sent only when true
    Request encode() const;
};

struct McumgrParamsResponse {
    qint64 buf_size = 0;
    qint64 buf_count = 0;
    static McumgrParamsResponse decode(const QCborMap& map);  // buf_size required
};
struct McumgrParamsRequest {
    using Response = McumgrParamsResponse;
    Request encode() const;
};

// ---- Image group --------------------------------------------------------------------------

struct ImageSlotState {
    std::optional<qint64> image;  // absent on single-image devices
    qint64 slot = 0;
    QString version;
    QByteArray hash;
    bool bootable = false;
    bool pending = false;
    bool confirmed = false;
    bool active = false;
    bool permanent = false;
};

struct ImageStateResponse {
    QList<ImageSlotState> images;
    std::optional<qint64> split_status;
    static ImageStateResponse decode(const QCborMap& map);  // `images` required
};
struct ImageStateReadRequest {
    using Response = ImageStateResponse;
    Request encode() const;
};
struct ImageStateWriteRequest {
    using Response = ImageStateResponse;
    QByteArray hash;  // SHA-256 of the image to mark
    bool confirm = true;
    Request encode() const;
};

// `off` of an upload answer is unsigned on the wire: a negative one, or one beyond 2^63 - 1 (no
// image is that long), is refused as malformed for that reason. decode(RawResponse) names the
// exact value; decode(QCborMap) only knows it was too large.
struct ImageUploadResponse {
    qint64 off = 0;                                          // next offset the device expects
    std::optional<bool> match;                               // may come with the last chunk
    static ImageUploadResponse decode(const QCborMap& map);  // `off` required
    static ImageUploadResponse decode(const RawResponse& answer);
};
// First chunk: image, len, off 0, data, sha. Later chunks: off and data only.
struct ImageUploadRequest {
    using Response = ImageUploadResponse;
    qint64 off = 0;
    QByteArray data;
    std::optional<qint64> image;  // first chunk
    std::optional<qint64> len;    // first chunk: total size
    QByteArray sha;               // first chunk, optional: SHA-256 of the whole upload
    Request encode() const;
};

// ---- Statistics group ---------------------------------------------------------------------

// One statistics field as the device sent it, exactly (counters are unsigned 64-bit on the
// wire), or why it cannot be read.
struct StatField {
    QString name;
    CborInteger value;
    QString problem;  // "" when the value is an integer, else what it is instead ("a text")
    bool operator==(const StatField&) const = default;
};

struct StatGroupDataResponse {
    QString name;
    QList<QPair<QString, qint64>> fields;  // in the device's order
    std::optional<qint64> field(const QString& key) const;
    // `fields` required; every value must be an integer within the signed 64-bit range.
    static StatGroupDataResponse decode(const QCborMap& map);
    static StatGroupDataResponse decode(const RawResponse& answer);
    // Every field, in the device's order, each read on its own: one unusable field leaves the
    // others readable. Throws SmpMalformedResponse only when `fields` is missing or not a map.
    static QList<StatField> read_fields(const RawResponse& answer);
};
struct StatGroupDataRequest {
    using Response = StatGroupDataResponse;
    QString name;
    Request encode() const;
};

// ---- File system group --------------------------------------------------------------------

struct FileUploadResponse {
    qint64 off = 0;                                         // as ImageUploadResponse::off
    static FileUploadResponse decode(const QCborMap& map);  // `off` required
    static FileUploadResponse decode(const RawResponse& answer);
};
struct FileUploadRequest {
    using Response = FileUploadResponse;
    QString name;  // device path
    qint64 off = 0;
    QByteArray data;
    std::optional<qint64> len;  // with off 0: total size
    Request encode() const;
};

// ---- Shell group --------------------------------------------------------------------------

struct ShellExecResponse {
    QString o;
    // `ret`; older servers answer `rc` instead (0 there, since a non-zero rc is an error response).
    std::optional<qint64> ret;
    static ShellExecResponse decode(const QCborMap& map);
};
struct ShellExecRequest {
    using Response = ShellExecResponse;
    QStringList argv;
    Request encode() const;
};

}  // namespace smp
