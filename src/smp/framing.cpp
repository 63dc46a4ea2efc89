#include "smp/framing.h"

namespace smp {
namespace {
// Frames are at most 124 characters; be lenient with longer ones but never grow without bound.
constexpr qsizetype MAX_FRAME_SCAN = 4096;
// base64 of the largest raw packet a 16-bit length field allows.
constexpr qsizetype MAX_PACKET_TEXT = ((0xffff + 4 + 2) / 3) * 4;
}  // namespace

quint16 crc16_xmodem(QByteArrayView data) {
    quint16 crc = 0;
    for (const char ch : data) {
        crc ^= quint16(quint8(ch)) << 8;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? quint16((crc << 1) ^ 0x1021) : quint16(crc << 1);
    }
    return crc;
}

QByteArray encode_frames(const QByteArray& packet) {
    QByteArray raw;
    const int length = int(packet.size()) + 2;
    raw.append(char((length >> 8) & 0xff)).append(char(length & 0xff));
    raw.append(packet);
    const quint16 crc = crc16_xmodem(packet);
    raw.append(char(crc >> 8)).append(char(crc & 0xff));

    const QByteArray text = raw.toBase64();
    QByteArray out;
    for (qsizetype pos = 0; pos < text.size(); pos += MAX_FRAME_TEXT) {
        out.append(pos == 0 ? "\x06\x09" : "\x04\x14", 2);
        out.append(text.mid(pos, MAX_FRAME_TEXT));
        out.append('\n');
    }
    return out;
}

QList<QByteArray> FrameDecoder::feed(QByteArrayView bytes) {
    QList<QByteArray> packets;
    for (const char ch : bytes) {
        switch (_state) {
            case State::Text:
                if (ch == '\x06') _state = State::MarkerStart;
                else if (ch == '\x04') _state = State::MarkerCont;
                else _text.append(ch);
                break;
            case State::MarkerStart:
            case State::MarkerCont: {
                const bool start = _state == State::MarkerStart;
                if ((start && ch == '\x09') || (!start && ch == '\x14')) {
                    _frame_is_start = start;
                    _frame.clear();
                    _state = State::InFrame;
                } else {
                    _text.append(start ? '\x06' : '\x04');
                    _state = State::Text;
                    if (ch == '\x06') _state = State::MarkerStart;
                    else if (ch == '\x04') _state = State::MarkerCont;
                    else _text.append(ch);
                }
                break;
            }
            case State::InFrame:
                if (ch == '\x06' || ch == '\x04') {
                    // Never part of base64 text: the frame so far was cut off, and a marker
                    // may begin here. Keeping the cut frame would swallow the next one.
                    _text.append(_frame);
                    _frame.clear();
                    _state = ch == '\x06' ? State::MarkerStart : State::MarkerCont;
                } else if (ch == '\n') {
                    _finish_frame(packets);
                    _state = State::Text;
                } else if (ch != '\r') {
                    _frame.append(ch);
                    if (_frame.size() > MAX_FRAME_SCAN) {  // a marker in console text, never ended
                        _text.append(_frame);
                        _frame.clear();
                        _state = State::Text;
                    }
                }
                break;
        }
    }
    return packets;
}

void FrameDecoder::_finish_frame(QList<QByteArray>& out) {
    const bool frame_was_full = _frame.size() >= MAX_FRAME_TEXT;
    if (_frame_is_start) {
        if (_in_packet) _drop(FrameDrop::Length);  // the previous packet never completed
        _packet_text = _frame;
        _in_packet = true;
    } else if (_in_packet) {
        _packet_text.append(_frame);
    } else {
        return;  // a continuation without a start: nothing to attach it to
    }
    if (_packet_text.size() > MAX_PACKET_TEXT) {  // longer than any length field allows
        _drop(FrameDrop::Length);
        _in_packet = false;
        _packet_text.clear();
        return;
    }
    if (_packet_text.isEmpty()) {  // an empty start frame carries nothing to wait for
        _drop(FrameDrop::Undecodable);
        _in_packet = false;
        return;
    }
    if (_packet_text.size() % 4 != 0) return;  // more frames follow

    // Decode in full only once the text can hold the whole packet (large packets come in many frames).
    const bool padded = _packet_text.endsWith('=');
    if (!padded) {
        const auto head =
            QByteArray::fromBase64Encoding(_packet_text.first(4), QByteArray::AbortOnBase64DecodingErrors);
        if (head && head.decoded.size() >= 2) {
            const qsizetype length = (quint8(head.decoded[0]) << 8) | quint8(head.decoded[1]);
            if (_packet_text.size() / 4 * 3 < 2 + length) return;  // shorter than even the standard form
        }
    }

    const auto decoded = QByteArray::fromBase64Encoding(_packet_text, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        _drop(FrameDrop::Undecodable);
        _in_packet = false;
        _packet_text.clear();
        return;
    }
    const QByteArray& raw = *decoded;
    if (raw.size() < 2) {
        if (padded) {
            _drop(FrameDrop::Length);
            _in_packet = false;
            _packet_text.clear();
        }
        return;
    }
    const int length = (quint8(raw[0]) << 8) | quint8(raw[1]);
    const qsizetype body = raw.size() - 2;  // packet + CRC

    auto crc_ok = [&](qsizetype packet_len) {
        if (packet_len < 0 || body != packet_len + 2) return false;
        const QByteArray packet = raw.mid(2, packet_len);
        const quint16 crc = quint16((quint8(raw[2 + packet_len]) << 8) | quint8(raw[3 + packet_len]));
        return crc16_xmodem(packet) == crc;
    };

    if (body == length && crc_ok(length - 2)) {  // length counts the CRC
        out.append(raw.mid(2, length - 2));
    } else if (body == length + 2 && crc_ok(length)) {  // older servers: length of the packet alone
        out.append(raw.mid(2, length));
    } else if (body < length + 2 && !padded && frame_was_full) {
        // Not complete in either form yet (or complete with a bad CRC: nothing tells the two
        // apart before more text comes). Wait; the next start frame drops it if nothing more
        // comes. Padding marks the end of the base64 text, so a padded packet is complete, and
        // a frame shorter than the longest means the sender had nothing more to put in it.
        return;
    } else {
        // Bytes that fit either form of the length but do not check out are damaged; anything
        // else disagrees with its own length.
        _drop(body == length || body == length + 2 ? FrameDrop::Crc : FrameDrop::Length);
    }
    _in_packet = false;
    _packet_text.clear();
}

void FrameDecoder::_drop(FrameDrop why) {
    ++_dropped;
    _drops.append(why);
}

QList<FrameDrop> FrameDecoder::take_drops() {
    QList<FrameDrop> d;
    d.swap(_drops);
    return d;
}

QByteArray FrameDecoder::take_text() {
    QByteArray t;
    t.swap(_text);
    return t;
}

void FrameDecoder::reset() {
    _state = State::Text;
    _frame.clear();
    _packet_text.clear();
    _in_packet = false;
    _text.clear();
    _drops.clear();
}

}  // namespace smp
