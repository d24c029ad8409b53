// Line reading over QFile's buffered readLine.
#include "LineReader.h"

LineReader::LineReader(const QString &path) : m_file(path)
{
    if (!m_file.open(QIODevice::ReadOnly)) {
        return;
    }
}

std::optional<QString> LineReader::readline()
{
    if (!m_file.isOpen() || m_file.atEnd()) {
        return std::nullopt;
    }
    QByteArray line = m_file.readLine();
    if (line.isEmpty() && m_file.atEnd()) {
        return std::nullopt;
    }
    if (line.endsWith('\n')) {
        line.chop(1);
    }
    if (line.endsWith('\r')) {
        line.chop(1);
    }
    return QString::fromUtf8(line);
}
