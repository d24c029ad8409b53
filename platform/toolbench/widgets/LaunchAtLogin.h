// Starting the application at login: an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/pathlark.desktop, that runs this executable.
#pragma once

#include <QString>

class LaunchAtLogin
{
public:
    LaunchAtLogin();
    // The entry's path.
    QString path() const { return m_path; }
    // True when the entry exists, is an application entry and runs this executable.
    bool agentIsValid() const;
    // Writes the entry; false when it could not be written.
    bool writePlist() const;
    // Removes the entry (nothing when it is absent).
    void unlinkAgent() const;

private:
    QString executable() const;
    QString m_path;
};
