#include "dispatch/RowClaim.h"

#include "store/DataSet.h"
#include "store/DbOperations.h"
#include "store/SqlDialect.h"

namespace smsc::dispatch {

namespace {

const QString kSysNo = QStringLiteral("SysNo");

QList<qint64> SysNos(const store::DataSet& rows) {
    QList<qint64> ids;
    ids.reserve(rows.rowCount());
    for (int row = 0; row < rows.rowCount(); ++row)
        ids << rows.value(row, kSysNo).toLongLong();
    return ids;
}

} // namespace

bool RowClaim::take(store::DataSet& rows, int most, QString* error) {
    release();
    const store::SqlDialect& sql = m_db.dialect();
    const QList<qint64> candidates = SysNos(rows);
    const auto none = [](int) { return false; };
    const auto giveUp = [&] {
        rows.keepRows(none);
        release();
        return false;
    };
    if (candidates.isEmpty())
        return true;
    try {
        if (!m_db.holding()) {
            m_db.hold();
            m_holding = true;
        }
        store::DataSet locked;
        m_db.OpenDataSet(locked, sql.lockRowsQuery(candidates, most), error);
        if (!locked.isOpen())
            return giveUp();
        m_locked = SysNos(locked);
        if (m_locked.isEmpty()) {
            rows.keepRows(none);
            return true;
        }
        // A statement of its own, so it sees what other centres committed before the locks.
        store::DataSet queued;
        m_db.OpenDataSet(queued, sql.queuedAmongQuery(m_locked), error);
        if (!queued.isOpen())
            return giveUp();
        const QList<qint64> still = SysNos(queued);
        const QSet<qint64> stillQueued(still.begin(), still.end());
        rows.keepRows([&](int row) { return stillQueued.contains(rows.value(row, kSysNo).toLongLong()); });
        return true;
    } catch (const std::exception& e) {
        if (error)
            *error = QString::fromUtf8(e.what());
        return giveUp();
    }
}

void RowClaim::release() {
    QList<qint64> unlock;
    for (qint64 sysNo : m_locked)
        if (!m_kept.contains(sysNo))
            unlock << sysNo;
    // Only the session that took the locks can release them; when it was lost, so were they.
    if (!unlock.isEmpty() && m_db.holding()) {
        QString ignored;
        try {
            m_db.ExecuteSql(store::SqlBatch{{m_db.dialect().unlockRowsStatement(unlock)}}, ignored);
        } catch (const std::exception&) {
            // Released with the session at the latest.
        }
    }
    m_locked.clear();
    m_kept.clear();
    if (m_holding)
        m_db.releaseHeld();
    m_holding = false;
}

} // namespace smsc::dispatch
