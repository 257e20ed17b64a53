#include "dispatch/RowClaim.h"

#include "core/LogSink.h"
#include "store/DataSet.h"
#include "store/DbOperations.h"
#include "store/SqlDialect.h"

#include <QHash>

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

bool RowClaim::take(store::DataSet& rows, int most, const QDateTime& now, QString* error) {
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
        QList<qint64> tried = candidates;
        if (sql.locksRows() && m_centre.lockRows) {
            store::DataSet locked;
            m_db.OpenDataSet(locked, sql.lockRowsQuery(candidates, most), error);
            if (!locked.isOpen())
                return giveUp();
            m_locked = tried = SysNos(locked);
        }
        if (tried.isEmpty()) {
            rows.keepRows(none);
            return true;
        }
        // After the locks, so it sees every claim a centre made before it could lose its lock.
        store::DataSet claims;
        m_db.OpenDataSet(claims, sql.claimsAmongQuery(tried, m_centre.timeoutMinutes, now), error);
        if (!claims.isOpen())
            return giveUp();
        const QList<qint64> chosen = choose(tried, claims, most, now);
        if (!chosen.isEmpty()) {
            QString failed;
            m_db.ExecuteSql(store::SqlBatch{sql.claimStatements(chosen, m_centre.name, now)}, failed, true);
            if (!failed.isEmpty()) {
                if (error)
                    *error = failed;
                return giveUp();
            }
        }
        m_claimed = chosen;
        const QSet<qint64> keep(chosen.begin(), chosen.end());
        rows.keepRows([&](int row) { return keep.contains(rows.value(row, kSysNo).toLongLong()); });
        return true;
    } catch (const std::exception& e) {
        if (error)
            *error = QString::fromUtf8(e.what());
        return giveUp();
    }
}

QList<qint64> RowClaim::choose(const QList<qint64>& tried, const store::DataSet& claims, int most,
                               const QDateTime& now) {
    QHash<qint64, int> byRow;
    for (int row = 0; row < claims.rowCount(); ++row)
        byRow.insert(claims.value(row, kSysNo).toLongLong(), row);
    QHash<QString, bool> gone; // asked once per centre and pass
    QList<qint64> chosen;
    for (qint64 sysNo : tried) {
        const auto found = byRow.constFind(sysNo);
        if (found == byRow.constEnd() || chosen.size() >= most)
            continue; // booked meanwhile, or enough
        const int row = *found;
        const QString centre = claims.isNull(row, QStringLiteral("Centre"))
                                   ? QString()
                                   : claims.text(row, QStringLiteral("Centre"));
        if (!centre.isEmpty() && centre != m_centre.name) {
            if (!mayTakeOver(sysNo, centre, gone, now))
                continue;
        }
        chosen << sysNo;
    }
    // The clock is the centre's, whatever the pass: a pass that does not meet its claims (the
    // packed pass reads other rows) leaves it running; only a sighting alive stops it. A centre
    // met by no pass for the whole time-out is forgotten, so that one of the same name that
    // dies again later waits the time-out anew.
    for (auto it = gone.cbegin(); it != gone.cend(); ++it)
        m_lastMet.insert(it.key(), now);
    m_lastMet.removeIf(
        [&](const auto& met) { return met.value().secsTo(now) > qint64(m_centre.timeoutMinutes) * 60; });
    m_goneSince.removeIf([&](const auto& seen) { return !m_lastMet.contains(seen.key()); });
    return chosen;
}

bool RowClaim::mayTakeOver(qint64 sysNo, const QString& centre, QHash<QString, bool>& gone,
                           const QDateTime& now) {
    if (!gone.contains(centre)) {
        const bool isGone = m_centre.gone && m_centre.gone(centre);
        gone.insert(centre, isGone);
        if (!isGone)
            m_goneSince.remove(centre);
        else if (!m_goneSince.contains(centre))
            m_goneSince.insert(centre, now);
    }
    if (!gone.value(centre) || m_goneSince.value(centre).secsTo(now) < qint64(m_centre.timeoutMinutes) * 60)
        return false;
    ++m_takenOver;
    m_log.logProblem(QStringLiteral("SysNo %1由已不在运行的短信中心%2锁定超过%3分钟，由本中心接手发送，"
                                    "该短信可能已经发出过")
                         .arg(sysNo)
                         .arg(centre)
                         .arg(m_centre.timeoutMinutes),
                     LogSink::Severity::Warning);
    return true;
}

void RowClaim::release() {
    if (m_locked.isEmpty() && m_claimed.isEmpty() && !m_holding) {
        m_kept.clear();
        return; // nothing taken: the store is not asked (it may be gone already at the end)
    }
    const store::SqlDialect& sql = m_db.dialect();
    QList<qint64> unlock;
    for (qint64 sysNo : m_locked)
        if (!m_kept.contains(sysNo))
            unlock << sysNo;
    QList<qint64> unclaim;
    for (qint64 sysNo : m_claimed)
        if (!m_kept.contains(sysNo))
            unclaim << sysNo;
    m_keptAtRelease = quint64(m_claimed.size() - unclaim.size());
    QString ignored;
    try {
        // Claims are rows of a table: any session can give them up. A failure leaves them to the
        // time-out, or to this centre's next pass.
        if (!unclaim.isEmpty())
            m_db.ExecuteSql(store::SqlBatch{{sql.unclaimStatement(unclaim, m_centre.name)}}, ignored);
        // Only the session that took the locks can release them; when it was lost, so were they.
        if (!unlock.isEmpty() && m_db.holding())
            m_db.ExecuteSql(store::SqlBatch{{sql.unlockRowsStatement(unlock)}}, ignored);
    } catch (const std::exception&) {
        // Released with the session at the latest.
    }
    m_locked.clear();
    m_claimed.clear();
    m_kept.clear();
    if (m_holding)
        m_db.releaseHeld();
    m_holding = false;
}

} // namespace smsc::dispatch
