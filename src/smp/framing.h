#pragma once
// SMP over a serial line: packets travel as base64 text frames so they can share the UART
// with the device's text console.
//   raw   = length (2 bytes BE, packet + 2) || packet || CRC-16/XMODEM of packet (2 bytes BE)
//   frame = marker || up to 124 base64 characters || "\n"; marker 06 09 first, 04 14 after

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

namespace smp {

// Why the decoder dropped a packet.
enum class FrameDrop {
    Crc,          // the CRC does not match the bytes
    Length,       // the length field disagrees with the bytes (cut off, or too long)
    Undecodable,  // not base64, or empty
};

constexpr int MAX_FRAME_BYTES = 127;
constexpr int MAX_FRAME_TEXT = 124;  // MAX_FRAME_BYTES minus the marker and the line feed

quint16 crc16_xmodem(QByteArrayView data);

// All frames of one packet, each ending with "\n".
QByteArray encode_frames(const QByteArray& packet);

// Pulls packets out of a byte stream that may also carry shell echo, prompts and log lines.
// Partial frames are kept across feed() calls. A packet whose length or CRC is wrong is
// dropped; the next packet's first frame always starts afresh, so it is never lost. A marker
// always begins a new frame: one inside a frame means that frame was cut off (line noise).
// Older servers write the length without the CRC's two bytes: both forms are accepted.
class FrameDecoder {
public:
    QList<QByteArray> feed(QByteArrayView bytes);
    // Bytes seen outside frames since the last call (console text).
    QByteArray take_text();
    // Packets dropped for a bad length or CRC (or empty) since construction.
    int dropped() const { return _dropped; }
    // Why each packet was dropped since the last call, in order.
    QList<FrameDrop> take_drops();
    void reset();

private:
    enum class State { Text, MarkerStart, MarkerCont, InFrame };
    void _finish_frame(QList<QByteArray>& out);
    void _drop(FrameDrop why);

    State _state = State::Text;
    bool _frame_is_start = false;
    QByteArray _frame;        // base64 text of the frame being read
    QByteArray _packet_text;  // base64 text of the packet so far
    bool _in_packet = false;
    QByteArray _text;
    int _dropped = 0;
    QList<FrameDrop> _drops;
};

}  // namespace smp
