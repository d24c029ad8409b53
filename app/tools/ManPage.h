// Manual pages of the system commands the tools run (host, whois, ifconfig, netstat, tcpdump),
// formatted by man as plain text and shown in a read-only, fixed-pitch window of their own.
#pragma once

#include <QDialog>
#include <QString>

class QPlainTextEdit;

// The text without terminal formatting: overstruck characters ("c\bc" bold, "_\bc" underline)
// and colour sequences are reduced to the characters shown.
QString removeOverstrikes(const QString &text);

// The page of a command as man formats it ("man -P cat NAME"). Only plain command names are
// accepted; anything else gives a line saying so and runs nothing.
QString manPageText(const QString &name);

// Formats the page on a worker and opens (or brings to the front) its window on the GUI thread.
void showManPage(const QString &name, QWidget *parent);

class ManPageWindow final : public QDialog
{
    Q_OBJECT
public:
    ManPageWindow(const QString &name, QWidget *parent = nullptr);
    void setPage(const QString &text);
    QPlainTextEdit *text() const { return m_text; }
    // The open window of a command's page, if any.
    static ManPageWindow *find(const QString &name);

private:
    QPlainTextEdit *m_text;
};
