#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>

namespace smsc::store {

// The whole result of one SELECT, fetched to the client, so its rows stay readable after the
// connection went back to the pool. A dataset whose SELECT failed is closed.
class DataSet {
public:
    bool isOpen() const { return m_open; }
    void close();
    void open(QStringList columns, QVector<QVector<QVariant>> rows);

    int rowCount() const { return m_rows.size(); }
    bool isEmpty() const { return m_rows.isEmpty(); }
    const QStringList& columns() const { return m_columns; }

    // Column index by name, letter case ignored; -1 when there is no such column.
    int columnIndex(const QString& name) const;

    // Keeps the rows for which keep(row) is true, in their order.
    template <typename Keep> void keepRows(Keep keep) {
        QVector<QVector<QVariant>> kept;
        for (int row = 0; row < m_rows.size(); ++row)
            if (keep(row))
                kept.push_back(m_rows[row]);
        m_rows = std::move(kept);
    }

    // Raise when the dataset is closed, the row is out of range or the column is unknown.
    QVariant value(int row, const QString& column) const;
    bool isNull(int row, const QString& column) const;
    // NULL reads as empty text.
    QString text(int row, const QString& column) const;

private:
    bool m_open = false;
    QStringList m_columns;
    QVector<QVector<QVariant>> m_rows;
};

} // namespace smsc::store
