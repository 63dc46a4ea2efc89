/*
 * Converts between SMP packets and their bytes, field by field with shifts, so the result does not
 * depend on the host's byte order. The packet functions build on the header ones and keep the
 * length field in step with the payload.
 */
#include "smp/packet.h"

namespace smp {

QByteArray encode_header(const Header& h) {
    QByteArray out(HEADER_SIZE, '\0');
    // Version 1 with Op::Write (2) gives 0x0a; the top three bits stay 0.
    out[0] = char(((h.version & 0x3) << 3) | (quint8(h.op) & 0x7));
    out[1] = char(h.flags);
    out[2] = char(h.length >> 8);
    out[3] = char(h.length & 0xff);
    out[4] = char(h.group >> 8);
    out[5] = char(h.group & 0xff);
    out[6] = char(h.sequence);
    out[7] = char(h.command);
    return out;
}

std::optional<Header> decode_header(const QByteArray& b) {
    if (b.size() < HEADER_SIZE) return std::nullopt;
    Header h;
    const quint8 first = quint8(b[0]);
    h.version = (first >> 3) & 0x3;
    // Values 4 to 7 have no enumerator but pass through unchanged.
    h.op = Op(first & 0x7);
    h.flags = quint8(b[1]);
    h.length = quint16((quint8(b[2]) << 8) | quint8(b[3]));
    h.group = quint16((quint8(b[4]) << 8) | quint8(b[5]));
    h.sequence = quint8(b[6]);
    h.command = quint8(b[7]);
    return h;
}

QByteArray encode_packet(Header header, const QByteArray& payload) {
    // Overwrites the caller's length; the field holds at most 65535.
    header.length = quint16(payload.size());
    return encode_header(header) + payload;
}

std::optional<Packet> decode_packet(const QByteArray& bytes) {
    const auto header = decode_header(bytes);
    if (!header || bytes.size() - HEADER_SIZE != header->length) return std::nullopt;
    return Packet{*header, bytes.mid(HEADER_SIZE)};
}

Op response_op(Op request) { return request == Op::Write ? Op::WriteResponse : Op::ReadResponse; }

}  // namespace smp
