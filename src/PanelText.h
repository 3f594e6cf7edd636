#ifndef VARELON_PANELTEXT_H
#define VARELON_PANELTEXT_H

#include <QLabel>
#include <QString>

// Texts that come from the platform, made fit for an information panel.

// The text with every character that acts on the layout instead of showing a glyph
// (controls such as line breaks and tabs, line and paragraph separators, and format
// characters such as bidirectional overrides) written as a visible escape: \n, \r, \t,
// else \xhh, \uhhhh or \Uhhhhhhhh with the code point in lower-case hexadecimal.
QString visible_text(const QString &text);

// Makes the device information panel keep its size whatever the platform sends: plain
// text, the height of its current (six-line placeholder) text, and at most the width of a
// device line with a full-length name and path.
void hold_device_panel(QLabel *label);

// The text for a held panel: each line elided in the middle to the panel's width, so that
// both ends of a long device line (the name's start and the path) stay visible.
QString fitted_lines(const QString &text, const QLabel &label);

#endif // VARELON_PANELTEXT_H
