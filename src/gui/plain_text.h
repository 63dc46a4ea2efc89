#pragma once
// Text from outside the program (a tracker, a file, a zip, the network info tool) is data, never
// markup. Qt guesses "rich text" from the string itself in labels, message boxes and tooltips
// (Qt::AutoText), so a version such as "<h1>...</h1><a href=...>" would be drawn as a heading and
// a link, or "<img src=...>" would load a picture from disk. These helpers turn the guess off.

#include <QString>

class QWidget;

// Every QLabel in `root`, and `root` itself if it is one, shows its text as written. For a form
// after setupUi and for labels made in code. Also makes the application's tooltips plain.
void make_labels_plain(QWidget* root);

// Installs once, for the whole application, a filter that shows every tooltip (a widget's or an
// item's in a view) as plain text. The tooltip properties keep the text as written.
void use_plain_tooltips();

// Rich text that shows exactly `text`, spaces and line breaks included: for the few places of Qt
// that take only rich or guessed text.
QString plain_as_rich(const QString& text);

// A button or group box title that shows `text` as written: an '&' is not a shortcut marker.
QString plain_mnemonic_text(const QString& text);
