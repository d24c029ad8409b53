// CSV quoting.
#include "Csv.h"

#include <QAbstractItemModel>

namespace
{
const QString kLineEnd = QStringLiteral("\r\n");
}

QString csvField(const QString &value)
{
    const bool quote = value.contains(QLatin1Char(',')) || value.contains(QLatin1Char('"')) ||
                       value.contains(QLatin1Char('\n')) || value.contains(QLatin1Char('\r')) ||
                       (!value.isEmpty() && (value.front().isSpace() || value.back().isSpace()));
    if (!quote) {
        return value;
    }
    QString out = value;
    out.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + out + QLatin1Char('"');
}

QString asCSV(int rowCount, const QStringList &keys,
              const std::function<std::optional<QString>(int, const QString &)> &columnValue)
{
    return asCSVByColumn(rowCount, keys, [&](int row, int col) -> std::optional<QString> {
        return columnValue ? columnValue(row, keys[col]) : std::nullopt;
    });
}

QString asCSVByColumn(int rowCount, const QStringList &keys,
                      const std::function<std::optional<QString>(int, int)> &columnValue)
{
    QString out;
    QStringList header;
    for (const QString &k : keys) {
        header << csvField(k);
    }
    out += header.join(QLatin1Char(',')) + kLineEnd;
    for (int row = 0; row < rowCount; ++row) {
        QStringList fields;
        for (int col = 0; col < keys.size(); ++col) {
            fields << csvField(columnValue ? columnValue(row, col).value_or(QString()) : QString());
        }
        out += fields.join(QLatin1Char(',')) + kLineEnd;
    }
    return out;
}

QString asCSV(const QAbstractItemModel &model)
{
    QStringList keys;
    for (int c = 0; c < model.columnCount(); ++c) {
        keys << model.headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
    }
    return asCSVByColumn(model.rowCount(), keys, [&](int row, int col) {
        const QVariant v = model.data(model.index(row, col), Qt::DisplayRole);
        return v.isValid() ? std::optional<QString>(v.toString()) : std::nullopt;
    });
}
