// The settings window: a toolbar of exclusive pane buttons over a stack of the panes' views.
// Panes are created by their owner and handed over once; the window only shows them.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QList>
#include <QString>

#include <functional>

class QActionGroup;
class QStackedWidget;
class QToolBar;
class QWidget;

// What a pane tells the window about itself.
class PreferencesPane
{
public:
    virtual ~PreferencesPane() = default;
    virtual QString preferencesIdentifier() const = 0;
    virtual QString preferencesTitle() const = 0;
    virtual QIcon preferencesIcon() const = 0;
    virtual QWidget *preferencesView() = 0;
    // Called each time the pane comes into view.
    virtual void viewWillAppear() {}

    // For a pane whose controls are its settings: runs `save` soon after any input inside
    // `view` changes (a text, a box, a choice, a number), once for a burst of changes, so that
    // each change reaches the settings file as it is made, not at quit. Called once the pane
    // has loaded its stored values, which are no change.
    static void saveOnChanges(QWidget *view, std::function<void()> save);
};

class SettingsWindow : public QDialog
{
    Q_OBJECT
public:
    explicit SettingsWindow(QWidget *parent = nullptr);

    // The panes in toolbar order; the first is selected. Panes stay owned by the caller, their
    // views are reparented into the stack.
    void setPreferencesViewControllers(const QList<PreferencesPane *> &panes);
    // Shows the window with the current pane and brings it forward. The first time it is shown
    // it is placed in the middle of the screen of the active window.
    void showPreferences();
    // The same with the pane of that identifier (the current one when there is none).
    void showPreferences(const QString &identifier);
    // Selects the pane with that identifier; false when there is none.
    bool selectPane(const QString &identifier);
    QString selectedIdentifier() const;
    // Fits the window to its pane again, after the pane's content grew (a longer message).
    void fitPane();
    QToolBar *toolbar() const { return m_toolbar; }
    QList<PreferencesPane *> panes() const { return m_panes; }

    // The appearance switches of the original window; kept so callers can set them. Only
    // centerToolbarItems changes the layout here.
    bool titleAppearsTransparent = false;
    bool showToolbarSeparator = true;
    bool showToolbarItemsAsSegmentedControl = false;
    bool allowsVibrancy = false;
    bool centerToolbarItems = false;

private:
    void show(int index);
    void bringForward();

    QToolBar *m_toolbar;
    QActionGroup *m_group;
    QStackedWidget *m_stack;
    QList<PreferencesPane *> m_panes;
    bool m_placed = false;
};

using CCNPreferencesWindowController = SettingsWindow;
