// Reads a text file line by line without loading it whole; line ends ("\n" or "\r\n") are
// removed. readline() gives none at the end, or when the file could not be opened.
#pragma once

#include <QFile>
#include <QString>

#include <optional>

class LineReader final
{
public:
    explicit LineReader(const QString &path);
    bool isOpen() const { return m_file.isOpen(); }
    std::optional<QString> readline();

private:
    QFile m_file;
};
