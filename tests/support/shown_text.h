#pragma once
// What the user reads from a text that a Qt widget shows: Qt takes a text as rich text when told
// so, or, in its AutoText guess, when the string looks like markup; rich text is read as its
// rendered document.

#include <QLabel>
#include <QString>
#include <QTextDocument>

inline QString shown_text(const QString& text, Qt::TextFormat format = Qt::AutoText) {
    const bool rich = format == Qt::RichText || (format == Qt::AutoText && Qt::mightBeRichText(text));
    if (!rich) return text;
    QTextDocument document;
    document.setHtml(text);
    return document.toPlainText();
}

inline QString shown_text(const QLabel* label) { return shown_text(label->text(), label->textFormat()); }
