#pragma once
// The simulator's own SMP wire code: the 8-byte header and the serial frames. It is written apart
// from the client's (src/smp) on purpose: were the simulator to share that code, a mistake in it
// would be made on both ends of the line and no simulator-driven test could see it.
//   header = op/version, flags, length (BE), group (BE), sequence, command
//   raw    = length (2 bytes BE, packet + 2) || packet || CRC-16/XMODEM of packet (2 bytes BE)
//   frame  = 06 09 (first) or 04 14 (later) || at most 124 base64 characters || "\n"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <optional>

namespace sim::wire {

enum class Op : quint8 { Read = 0, ReadResponse = 1, Write = 2, WriteResponse = 3 };
constexpr quint8 V1 = 0;
constexpr quint8 V2 = 1;
constexpr int HEADER_SIZE = 8;
constexpr int FRAME_TEXT = 124;  // a whole frame line is at most 127 bytes

struct Header {
    quint8 version = V1;
    Op op = Op::Read;
    quint8 flags = 0;
    quint16 length = 0;  // payload bytes
    quint16 group = 0;
    quint8 sequence = 0;
    quint8 command = 0;
};

struct Packet {
    Header header;
    QByteArray payload;  // CBOR
};

// The answer's op to a request's op (the caller only answers reads and writes).
constexpr Op response_op(Op request) { return request == Op::Write ? Op::WriteResponse : Op::ReadResponse; }

// Header (its length taken from the payload) and payload.
QByteArray encode_packet(const Packet& packet);
// None when shorter than a header or when the header's length is not the rest's size.
std::optional<Packet> decode_packet(const QByteArray& bytes);

quint16 crc16(QByteArrayView data);
// The frame lines of one packet; `bad_crc` sends a deliberately wrong CRC (a fault scenario).
QByteArray encode_frames(const QByteArray& packet, bool bad_crc = false);

// Takes request packets out of what the host writes, which may also carry console text.
// Accepts the length with or without the CRC's two bytes (older clients), skips bytes between
// frames, and starts afresh at every start marker, even one that cuts a frame short.
class FrameReader {
public:
    QList<QByteArray> feed(QByteArrayView bytes);
    QByteArray take_text();                   // bytes outside frames since the last call
    int dropped() const { return _dropped; }  // packets lost to a bad length, CRC or base64
    void reset();

private:
    void _put(char ch);
    void _begin_frame(bool first);
    void _end_frame();
    void _drop_packet();

    bool _in_frame = false;
    bool _frame_first = false;
    char _marker = 0;  // first byte of a possible marker, held until the next byte
    QByteArray _frame;
    QByteArray _packet_text;
    bool _in_packet = false;
    QByteArray _text;
    QList<QByteArray> _out;
    int _dropped = 0;
};

}  // namespace sim::wire
