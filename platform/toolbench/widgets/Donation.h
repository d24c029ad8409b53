// The donation reminder: a dialog over a bundled HTML text with a button to the payment page.
// Whether the user has donated is remembered in the settings store; the reminder gates nothing.
#pragma once

#include <QDialog>
#include <QString>
#include <QUrl>

class QTextBrowser;

class Donation : public QDialog
{
    Q_OBJECT
public:
    // `path` is the HTML text; `paymentPage` opens in the browser from the Donate button.
    Donation(const QString &path, const QUrl &paymentPage, QWidget *parent = nullptr);

    // The reminder for the bundled text "donation.html"; none when the resource is missing.
    static Donation *make(const QUrl &paymentPage, QWidget *parent = nullptr);

    static bool hasDonated();
    static void setHasDonated(bool donated);
    QUrl paymentPage() const { return m_payment; }
    QTextBrowser *text() const { return m_text; }

private:
    QUrl m_payment;
    QTextBrowser *m_text;
};
