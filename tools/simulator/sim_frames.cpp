#include "sim_frames.h"

#include <utility>

namespace sim::wire {

namespace {
constexpr char START[] = "\x06\x09";
constexpr char MORE[] = "\x04\x14";
// A frame line is at most 127 bytes; a marker in console text that never ends is given up here.
constexpr qsizetype MAX_FRAME_SCAN = 4096;
// base64 of the largest raw packet a 16-bit length allows (old form: length, packet, CRC).
constexpr qsizetype MAX_PACKET_TEXT = ((0xffff + 4 + 2) / 3) * 4;

quint16 be16(const QByteArray& b, qsizetype at) { return quint16((quint8(b[at]) << 8) | quint8(b[at + 1])); }
void put_be16(QByteArray& b, quint16 v) { b.append(char(v >> 8)).append(char(v & 0xff)); }
}  // namespace

QByteArray encode_packet(const Packet& packet) {
    const Header& h = packet.header;
    QByteArray out;
    out.append(char(((h.version & 0x3) << 3) | (quint8(h.op) & 0x7)));
    out.append(char(h.flags));
    put_be16(out, quint16(packet.payload.size()));
    put_be16(out, h.group);
    out.append(char(h.sequence));
    out.append(char(h.command));
    return out + packet.payload;
}

std::optional<Packet> decode_packet(const QByteArray& bytes) {
    if (bytes.size() < HEADER_SIZE) return std::nullopt;
    Packet p;
    p.header.version = (quint8(bytes[0]) >> 3) & 0x3;
    p.header.op = Op(quint8(bytes[0]) & 0x7);
    p.header.flags = quint8(bytes[1]);
    p.header.length = be16(bytes, 2);
    p.header.group = be16(bytes, 4);
    p.header.sequence = quint8(bytes[6]);
    p.header.command = quint8(bytes[7]);
    if (bytes.size() - HEADER_SIZE != p.header.length) return std::nullopt;
    p.payload = bytes.mid(HEADER_SIZE);
    return p;
}

quint16 crc16(QByteArrayView data) {
    quint16 crc = 0;
    for (const char ch : data) {
        crc ^= quint16(quint8(ch) << 8);
        for (int bit = 0; bit < 8; ++bit) crc = quint16((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

QByteArray encode_frames(const QByteArray& packet, bool bad_crc) {
    QByteArray raw;
    put_be16(raw, quint16(packet.size() + 2));
    raw.append(packet);
    put_be16(raw, bad_crc ? quint16(crc16(packet) ^ 0xffff) : crc16(packet));
    const QByteArray text = raw.toBase64();
    QByteArray out;
    for (qsizetype at = 0; at < text.size(); at += FRAME_TEXT)
        out.append(at == 0 ? START : MORE, 2).append(text.mid(at, FRAME_TEXT)).append('\n');
    return out;
}

QList<QByteArray> FrameReader::feed(QByteArrayView bytes) {
    for (const char ch : bytes) {
        if (_marker) {
            const char first = std::exchange(_marker, char(0));
            if ((first == START[0] && ch == START[1]) || (first == MORE[0] && ch == MORE[1])) {
                _begin_frame(first == START[0]);
                continue;
            }
            _put(first);
        }
        if (ch == START[0] || ch == MORE[0]) _marker = ch;
        else _put(ch);
    }
    return std::exchange(_out, {});
}

void FrameReader::_put(char ch) {
    if (!_in_frame) {
        _text.append(ch);
    } else if (ch == '\n') {
        _end_frame();
    } else if (ch != '\r') {
        _frame.append(ch);
        if (_frame.size() > MAX_FRAME_SCAN) {  // no frame after all: console text with a marker in it
            _text.append(_frame);
            _frame.clear();
            _in_frame = false;
        }
    }
}

void FrameReader::_begin_frame(bool first) {
    // A marker inside a frame: that frame lost its end, and the packet it belonged to with it.
    if (_in_frame && (_frame_first || _in_packet)) _drop_packet();
    _in_frame = true;
    _frame_first = first;
    _frame.clear();
}

void FrameReader::_drop_packet() {
    ++_dropped;
    _in_packet = false;
    _packet_text.clear();
}

void FrameReader::_end_frame() {
    _in_frame = false;
    if (_frame_first) {
        if (_in_packet) ++_dropped;  // the previous packet never completed
        _packet_text = std::exchange(_frame, {});
        _in_packet = true;
    } else if (_in_packet) {
        _packet_text.append(std::exchange(_frame, {}));
    } else {
        _frame.clear();  // a continuation of nothing
        return;
    }
    if (_packet_text.size() > MAX_PACKET_TEXT) return _drop_packet();
    if (_packet_text.size() % 4 != 0) return;  // more frames follow

    const bool padded = _packet_text.endsWith('=');
    if (!padded && _packet_text.size() >= 4) {
        // Decode in full only once the text can hold the packet its length announces.
        const auto head =
            QByteArray::fromBase64Encoding(_packet_text.first(4), QByteArray::AbortOnBase64DecodingErrors);
        if (head && head.decoded.size() >= 2 && _packet_text.size() / 4 * 3 < 2 + be16(head.decoded, 0)) return;
    }
    const auto decoded = QByteArray::fromBase64Encoding(_packet_text, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return _drop_packet();
    const QByteArray& raw = *decoded;
    if (raw.size() < 2) {
        if (padded) _drop_packet();
        return;
    }
    const qsizetype length = be16(raw, 0);
    const qsizetype rest = raw.size() - 2;  // packet and CRC
    auto packet_if_crc_ok = [&](qsizetype size) -> std::optional<QByteArray> {
        if (size < 0 || rest != size + 2) return std::nullopt;
        QByteArray packet = raw.mid(2, size);
        if (crc16(packet) != be16(raw, 2 + size)) return std::nullopt;
        return packet;
    };
    std::optional<QByteArray> packet = packet_if_crc_ok(length - 2);  // the length counts the CRC
    if (!packet) packet = packet_if_crc_ok(length);                   // older form: the packet alone
    if (!packet && rest < length + 2 && !padded) return;  // not all here yet (or a bad CRC: the next start tells)
    if (!packet) return _drop_packet();
    _out.append(*packet);
    _in_packet = false;
    _packet_text.clear();
}

QByteArray FrameReader::take_text() { return std::exchange(_text, {}); }

void FrameReader::reset() {
    _in_frame = false;
    _marker = 0;
    _frame.clear();
    _packet_text.clear();
    _in_packet = false;
    _text.clear();
    _out.clear();
}

}  // namespace sim::wire
