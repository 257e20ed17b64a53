#include "store/SqlDialect.h"

#include "store/ConnectionString.h"
#include "store/PostgresDialect.h"
#include "store/SqliteDialect.h"
#include "store/TSqlDialect.h"

namespace smsc::store {

QString SqlDialect::enterpriseInboundInsert(const QString& fromMobile, const QString& content,
                                            const QString& id, const QString& recTime) const {
    return QStringLiteral(" INSERT INTO SMSRecv(cellnumber,smscontent, MessageID, HandleTime) ") +
           QStringLiteral(" values(") + SqlLiteral(fromMobile) + QLatin1Char(',') + SqlLiteral(content) +
           QLatin1Char(',') + SqlLiteral(id) + QLatin1Char(',') + SqlLiteral(recTime) + QLatin1Char(')');
}

QString SqlDialect::defaultInboundInsert(const QString& cellNumber, const QString& content,
                                         const QString& fromCom, const QString& messageId,
                                         const QString& handleTime) const {
    return QStringLiteral(" INSERT INTO SMSRecv(cellnumber,smscontent, FromCom, MessageID, HandleTime) ") +
           QStringLiteral(" values(") + SqlLiteral(cellNumber) + QLatin1Char(',') + SqlLiteral(content) +
           QLatin1Char(',') + SqlLiteral(fromCom) + QLatin1Char(',') + SqlLiteral(messageId) +
           QLatin1Char(',') + SqlLiteral(handleTime) + QLatin1Char(')');
}

QString SqlDialect::idList(const QList<qint64>& sysNos) {
    QStringList ids;
    ids.reserve(sysNos.size());
    for (qint64 id : sysNos)
        ids << QString::number(id);
    return ids.join(QLatin1Char(','));
}

QString SqlDialect::queuedAmongQuery(const QList<qint64>& sysNos) const {
    return QStringLiteral("SELECT SysNo FROM SMS WHERE SysNo IN (") + idList(sysNos) + QLatin1Char(')');
}

QString SqlDialect::lockRowsQuery(const QList<qint64>&, int) const {
    return {};
}

QString SqlDialect::unlockRowsStatement(const QList<qint64>&) const {
    return {};
}

const SqlDialect& SqlDialect::forBackend(Backend backend) {
    static const TSqlDialect tsql;
    static const SqliteDialect sqlite;
    static const PostgresDialect postgres;
    switch (backend) {
    case Backend::Odbc:
        return tsql;
    case Backend::Postgres:
        return postgres;
    case Backend::Sqlite:
        break;
    }
    return sqlite;
}

} // namespace smsc::store
