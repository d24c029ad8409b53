// Tables as CSV text (RFC 4180): a header line of the column keys, then one line per row; a
// field holding a comma, a double quote, a line end or outer blanks is put in double quotes with
// inner quotes doubled; lines end in CRLF. A missing value is an empty field.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QAbstractItemModel;

QString csvField(const QString &value);
QString
asCSV(int rowCount, const QStringList &keys,
      const std::function<std::optional<QString>(int row, const QString &key)> &columnValue);
// The same with the cells asked by column position, for tables whose header texts may repeat.
QString asCSVByColumn(int rowCount, const QStringList &keys,
                      const std::function<std::optional<QString>(int row, int column)> &columnValue);
// The model's display texts, with its horizontal header texts as the header line.
QString asCSV(const QAbstractItemModel &model);
