// The console line splitter and the boot banner rule against hostile serial bytes: fed in random
// pieces, every line it gives is non-empty, holds no line break and comes from at most
// MAX_LINE_BYTES bytes; the same bytes in one piece give the same lines; bytes printed before an
// answer split the same way but leave no line they touch whole; escape sequences are gone once
// dropped; the banner rule never throws and finds the banner only in whole lines that hold it.

#include "device/link/console_lines.h"
#include "fuzz_support.h"

#include <QByteArray>
#include <QList>
#include <fuzzer/FuzzedDataProvider.h>

namespace {

QList<ConsoleLine> drain(ConsoleLines& console) {
    QList<ConsoleLine> lines;
    while (std::optional<ConsoleLine> line = console.next()) lines << std::move(*line);
    return lines;
}

bool has_escape_openers(const QString& text) {
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == 0x1b || u == 0x9b || u == 0x9d || u == 0x90 || u == 0x98 || u == 0x9e || u == 0x9f) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    const QString banner = QString::fromStdString(fdp.ConsumeRandomLengthString(16));
    const std::string rest = fdp.ConsumeRemainingBytesAsString();
    const QByteArray stream(rest.data(), qsizetype(rest.size()));

    ConsoleLines whole;
    whole.feed(stream);
    const QList<ConsoleLine> expected = drain(whole);

    ConsoleLines pieces;
    QList<ConsoleLine> got;
    FuzzedDataProvider cuts(data, size);  // the input itself chooses where to cut
    for (qsizetype at = 0; at < stream.size();) {
        const qsizetype piece = cuts.ConsumeIntegralInRange<qsizetype>(1, stream.size() - at);
        pieces.feed(QByteArrayView(stream).sliced(at, piece));
        got += drain(pieces);
        at += piece;
    }
    // A character cut between two reads decodes whole, so where the reads were cut changes nothing.
    FUZZ_CHECK(got == expected);

    // The first part was printed before an answer: the same lines, those it ends none of them whole, and
    // the rest at most as whole as before.
    ConsoleLines answered;
    const qsizetype split = stream.isEmpty() ? 0 : qsizetype(size % size_t(stream.size() + 1));
    answered.feed_before_answer(QByteArrayView(stream).first(split));
    QList<ConsoleLine> with_answer = drain(answered);
    for (const ConsoleLine& line : with_answer) FUZZ_CHECK(!line.whole);
    answered.feed(QByteArrayView(stream).sliced(split));
    with_answer += drain(answered);
    FUZZ_CHECK(with_answer.size() == expected.size());
    for (qsizetype i = 0; i < with_answer.size() && i < expected.size(); ++i) {
        FUZZ_CHECK(with_answer[i].text == expected[i].text);
        FUZZ_CHECK(!with_answer[i].whole || expected[i].whole);
    }

    for (const ConsoleLine& line : got) {
        FUZZ_CHECK(!line.text.isEmpty());
        FUZZ_CHECK(!line.text.contains(QLatin1Char('\n')) && !line.text.contains(QLatin1Char('\r')));
        FUZZ_CHECK(line.text.toUtf8().size() <= 3 * ConsoleLines::MAX_LINE_BYTES);
        const QString plain = without_terminal_escapes(line.text);
        FUZZ_CHECK(plain.size() <= line.text.size() && !has_escape_openers(plain));
        const BootLine kind = classify_boot_line(line, banner);
        if (kind != BootLine::Other) FUZZ_CHECK(line.whole && !banner.isEmpty() && plain.contains(banner));
    }
    return 0;
}
