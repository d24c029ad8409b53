// Text helpers used across the application, as free functions over QString.
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

// The white-space separators: blank, tab, line ends, vertical tab, form feed.
extern const QString whitespacechars;

// Without blanks and line ends at both ends.
QString trim(const QString &s);
// Without any of `chars` at both ends.
QString trimchars(const QString &s, const QString &chars);
// Pieces between any of the separator characters; with keepEmpty false, empty pieces are
// dropped. None when no piece is left (so a caller can skip the text).
std::optional<QStringList> split(const QString &s, const QString &separators,
                                 bool keepEmpty = false);
// The lines of the text ("\n", "\r\n" or "\r" end a line); a final line end adds no empty line.
QStringList asLines(const QString &s);
int lineCount(const QString &s);
int length(const QString &s);
// A decimal integer: an optional sign and at least one digit, nothing else.
bool isinteger(const QString &s);
// The text in double quotes, with backslashes and double quotes inside escaped.
QString quoted(const QString &s);
// The text with invisible line-break chances (U+200B) in runs of more than `run` characters
// without a blank: after each '.', '/', '-' or '@', and wherever such a run reaches `run`
// characters. A label that wraps at words then wraps a long host name or path too, instead of
// growing as wide as it is.
QString wrappable(const QString &s, int run = 40);
// The host part of a URL-like text ("https://user@host:8080/path" gives "host"; an IPv6
// literal in brackets gives the address without brackets); empty when there is none.
QString host(const QString &s);
// Up to `len` characters from `start`, clipped to the text (never out of range).
QString substr(const QString &s, int start, int len);
// The character at `index`, or none when out of range.
std::optional<QChar> charAt(const QString &s, int index);
// The index of the first `c`, or -1.
int offset(const QString &s, QChar c);

enum class Justify { Left, Right, Centre };
// Padded with blanks to `width` (texts longer than `width` are returned whole).
QString justified(const QString &s, int width, Justify alignment);
// Without its first `count` lines.
QString deleteLinesFromStart(const QString &s, int count);
// A run of `count` blanks.
QString spaces(int count);
// A time in seconds since the epoch as local date text in a strftime-style format.
QString date_format_secs(int64_t secs, const char *format);
// The same as the system's date(1) prints it ("Sat Dec 12 18:25:23 UTC 2026").
QString unix_date_format(int64_t secs);
// Decimal text of a number.
QString intString(int64_t n);
