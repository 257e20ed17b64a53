/*
 * Holds a fetched result as column names beside rows of values; isNull and text read through
 * value, so they raise the same errors for a closed dataset, a bad row or an unknown column.
 */
#include "store/DataSet.h"

#include "core/Error.h"

namespace smsc::store {

void DataSet::close() {
    m_open = false;
    m_columns.clear();
    m_rows.clear();
}

void DataSet::open(QStringList columns, QVector<QVector<QVariant>> rows) {
    m_columns = std::move(columns);
    m_rows = std::move(rows);
    m_open = true;
}

// The first match wins: with columns ID and id, either name gives 0.
int DataSet::columnIndex(const QString& name) const {
    for (int i = 0; i < m_columns.size(); ++i)
        if (m_columns[i].compare(name, Qt::CaseInsensitive) == 0)
            return i;
    return -1;
}

QVariant DataSet::value(int row, const QString& column) const {
    // Tested first because close empties the rows, so a closed dataset would otherwise be reported
    // as a missing row.
    if (!m_open)
        throw Error(QStringLiteral("Dataset not open"));
    if (row < 0 || row >= m_rows.size())
        throw Error(QStringLiteral("Dataset has no row %1").arg(row));
    const int col = columnIndex(column);
    if (col < 0)
        throw Error(QStringLiteral("Field '%1' not found").arg(column));
    return m_rows[row][col];
}

bool DataSet::isNull(int row, const QString& column) const {
    return value(row, column).isNull();
}

QString DataSet::text(int row, const QString& column) const {
    const QVariant v = value(row, column);
    return v.isNull() ? QString() : v.toString();
}

} // namespace smsc::store
