#pragma once
// The 8-byte SMP header (big-endian) and whole packets: header + CBOR payload.

#include <QByteArray>
#include <optional>

namespace smp {

enum class Op : quint8 { Read = 0, ReadResponse = 1, Write = 2, WriteResponse = 3 };

constexpr int HEADER_SIZE = 8;
constexpr quint8 SMP_V1 = 0;
constexpr quint8 SMP_V2 = 1;

struct Header {
    quint8 version = SMP_V1;  // bits 4-3 of byte 0
    Op op = Op::Read;         // bits 2-0 of byte 0
    quint8 flags = 0;
    quint16 length = 0;  // CBOR bytes after the header
    quint16 group = 0;
    quint8 sequence = 0;
    quint8 command = 0;
};

struct Packet {
    Header header;
    QByteArray payload;  // CBOR
};

QByteArray encode_header(const Header& header);
std::optional<Header> decode_header(const QByteArray& bytes);

// Header (its length set from the payload) followed by the payload.
QByteArray encode_packet(Header header, const QByteArray& payload);
// Fails when shorter than a header or when the header's length disagrees with the bytes.
std::optional<Packet> decode_packet(const QByteArray& bytes);

// The response op for a request op (Read -> ReadResponse, Write -> WriteResponse).
Op response_op(Op request);

}  // namespace smp
