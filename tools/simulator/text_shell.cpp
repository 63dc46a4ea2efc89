/*
 * Turns console bytes into command lines: feed() gathers them in _line, which survives between
 * calls, so a command may arrive in pieces, and hands each non-blank finished line to the runner.
 */
#include "text_shell.h"

namespace sim {

TextShell::TextShell(QString prompt, Runner runner) : _prompt(std::move(prompt)), _runner(std::move(runner)) {}

QByteArray TextShell::feed(const QByteArray& bytes) {
    QByteArray out;
    for (const char c : bytes) {
        if (c == '\n' && _last_was_cr) {  // CR LF ends one line, not two
            _last_was_cr = false;
            continue;
        }
        _last_was_cr = c == '\r';
        if (c == '\r' || c == '\n') {
            const QString line = QString::fromUtf8(_line);
            _line.clear();
            out += line.toUtf8() + "\r\n";
            if (line.trimmed().isEmpty()) {
                out += _prompt.toUtf8();
                continue;
            }
            const auto answer = _runner(line);
            // The echo is already in `out`, so the host sees its line come back but no output and
            // no prompt after it.
            if (!answer) continue;  // a command that never answers
            out += answer->body.toUtf8() + _prompt.toUtf8();
        } else if (c == '\b' || c == 0x7f) {
            _line.chop(1);
        } else if (uchar(c) >= 0x20 || c == '\t') {
            _line += c;
        }
    }
    return out;
}

}  // namespace sim
