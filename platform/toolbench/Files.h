// File and URL helpers of the application: atomic text saves, copying a bundled resource,
// revealing a file and opening a URL with the desktop's handlers.
#pragma once

#include <QString>
#include <QUrl>

#include <functional>

// Writes `text` to `path` atomically (a reader sees the old file or the whole new one).
// Returns true when the write FAILED, with the reason in why when given.
bool SaveAsTextFile(const QString &path, const QString &text, QString *why = nullptr);
bool SaveAsTextFile(const QUrl &url, const QString &text, QString *why = nullptr);

// Copies the resource "name.type" to `destination` (a file path), atomically, replacing it.
// Returns true when the copy FAILED (no such resource, unreadable, unwritable, or `stopped`,
// asked between chunks, said to stop: nothing is left at `destination` then).
bool CopyResourceFile(const QString &name, const QString &type, const QString &destination,
                      const std::function<bool()> &stopped = {});

// Opens the folder that holds `path` in the desktop's file manager; false when that failed.
bool showinfinder(const QString &path);
// Opens the URL with the desktop's handler; false when that failed.
bool openurl(const QUrl &url);
