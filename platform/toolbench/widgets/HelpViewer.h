// The help viewer: one window showing the bundled HTML help (resources "help/NAME.html"),
// with links between pages followed inside it and outside links opened in the browser.
#pragma once

#include <QDialog>
#include <QUrl>

class QTextBrowser;

class HelpViewer : public QDialog
{
    Q_OBJECT
public:
    // Shows the one viewer at page `name` ("index" is the start page). False when the page is
    // not among the resources (the viewer then says so).
    static bool openPage(const QString &name);
    // The viewer, when one was made.
    static HelpViewer *current();

    explicit HelpViewer(QWidget *parent = nullptr);
    bool showPage(const QString &name);
    QTextBrowser *browser() const { return m_browser; }
    QUrl currentPage() const;

private:
    QTextBrowser *m_browser;
};
