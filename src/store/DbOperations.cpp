#include "store/DbOperations.h"

#include "core/Error.h"
#include "store/ConnectionPools.h"
#include "store/ConnectionString.h"
#include "store/DataSet.h"
#include "store/DbConnection.h"
#include "store/SqlDialect.h"

#include <QFile>
#include <sys/stat.h>

namespace smsc::store {

// Gives a borrowed connection back on every path unless it was discarded on the way; the held
// connection, when there is one, is used and kept.
class Borrowed {
public:
    explicit Borrowed(DbOperations& db)
        : m_db(db), m_connection(db.m_held ? db.m_held : db.m_pool.LockConnection()) {}
    ~Borrowed() {
        if (m_connection && m_connection != m_db.m_held)
            m_db.m_pool.UnlockConnection(m_connection, false);
    }
    Borrowed(const Borrowed&) = delete;
    Borrowed& operator=(const Borrowed&) = delete;

    DbConnection& connection() { return m_connection->connection(); }
    void discard() {
        if (m_connection == m_db.m_held)
            m_db.m_held = nullptr;
        m_db.m_pool.UnlockConnection(m_connection, true);
    }

private:
    DbOperations& m_db;
    TPRemoteConnection* m_connection;
};

namespace {

QString MessageOf(const std::exception& e) {
    if (const auto* error = dynamic_cast<const Error*>(&e))
        return error->message();
    return QString::fromUtf8(e.what());
}

// A connection is lost when its error says so, or when the client itself no longer reports it
// open after the error (libpq's wording for a dropped server names none of the known texts).
bool IsLost(const DbConnection& connection, const std::exception& e) {
    return IsLostConnectionMessage(MessageOf(e)) || !connection.isOpen();
}

} // namespace

bool DbOperations::storeIdentity(QString* identity) {
    const QString current = connectionString();
    if (!m_identityOf.isEmpty() && m_identityOf == current) {
        *identity = m_identity;
        return true;
    }
    QString id;
    ConnectionSpec spec;
    try {
        spec = ParseConnectionString(current);
    } catch (const std::exception&) {
        return false;
    }
    if (spec.backend == Backend::Sqlite) {
        // A file moved or reached by another path is the same file while it keeps its inode.
        struct stat info {};
        if (::stat(QFile::encodeName(spec.target).constData(), &info) != 0)
            return false;
        id = QStringLiteral("sqlite:%1:%2").arg(quint64(info.st_dev)).arg(quint64(info.st_ino));
    } else if (const QString query = dialect().storeIdentityQuery(); !query.isEmpty()) {
        DataSet said;
        QString error;
        try {
            OpenDataSet(said, query, &error);
        } catch (const std::exception&) {
            return false;
        }
        if (!said.isOpen())
            return false;
        if (!said.isEmpty() && !said.isNull(0, QStringLiteral("id")))
            id = said.text(0, QStringLiteral("id"));
    }
    m_identityOf = current;
    m_identity = id;
    *identity = id;
    return true;
}

QString CollectProviderMessages(const DbConnection& connection) {
    QString text;
    for (const QString& message : connection.providerMessages())
        text += QStringLiteral("错误描述:") + message + QStringLiteral("\r\n");
    return text;
}

bool IsLostConnectionMessage(const QString& message) {
    static const char* const kLost[] = {
        "DBNETLIB",      "网络",     "连接失败",
        "通讯",          "不再可用", "未知令牌",
        "不存在",        "不可用",   "NO LONGER AVAILABLE",
        "UNKNOWN TOKEN", "FAILURE",
    };
    for (const char* text : kLost)
        if (message.contains(QString::fromUtf8(text), Qt::CaseInsensitive))
            return true;
    return false;
}

void DbOperations::OpenDataSet(DataSet& dataSet, const QString& selectText, QString* errorText) {
    // A pooled connection found lost (the server restarted while it was idle) is discarded and
    // the SELECT asked once more on another: reading twice changes nothing. Not so on a held
    // session, whose locks went with it: its caller must know.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (errorText)
            errorText->clear();
        const bool held = m_held != nullptr;
        Borrowed borrowed(*this);
        dataSet.close();
        try {
            borrowed.connection().select(selectText, dataSet);
            return;
        } catch (const std::exception& e) {
            dataSet.close();
            if (errorText) {
                *errorText = MessageOf(e);
                for (const QString& message : borrowed.connection().providerMessages())
                    if (!errorText->contains(message))
                        *errorText += QLatin1Char(' ') + message;
                *errorText = errorText->simplified();
            }
            if (!IsLost(borrowed.connection(), e))
                return;
            borrowed.discard();
            if (held)
                return;
        }
    }
}

void DbOperations::ExecuteSql(const SqlBatch& batch, QString& errorText, bool closedIsError) {
    errorText.clear();
    Borrowed borrowed(*this);
    DbConnection& connection = borrowed.connection();
    if (!connection.isOpen()) {
        if (closedIsError)
            errorText = QStringLiteral("数据库连接未打开，没有执行");
        return;
    }
    QString messages;
    try {
        if (connection.inTransaction())
            connection.rollback();
        // One text for engines that take the batch whole, one statement at a time for the others;
        // the messages of every step count. The commit waits for them: any message rolls back.
        const QStringList commands = connection.dialect().batchCommands(batch);
        if (connection.beginTransactionWith(commands)) {
            messages += CollectProviderMessages(connection);
        } else {
            connection.beginTransaction();
            for (const QString& command : commands) {
                connection.execute(command);
                messages += CollectProviderMessages(connection);
            }
        }
        if (messages.isEmpty()) {
            connection.commit();
        } else {
            connection.rollback();
            errorText = QStringLiteral("执行失败:") + messages;
        }
    } catch (const std::exception& e) {
        errorText = messages + CollectProviderMessages(connection);
        if (IsLost(connection, e))
            borrowed.discard();
        else if (connection.inTransaction())
            connection.rollback(); // a failure here leaves as an exception, the connection given back
    }
}

void DbOperations::hold() {
    if (!m_held)
        m_held = m_pool.LockConnection();
}

void DbOperations::releaseHeld() {
    if (m_held)
        m_pool.UnlockConnection(m_held, false);
    m_held = nullptr;
}

QString DbOperations::lastConnectError() const {
    return m_pool.lastOpenError();
}

const SqlDialect& DbOperations::dialect() const {
    return m_held ? m_held->connection().dialect() : SqlDialect::forBackend(m_pool.backend());
}

QString DbOperations::connectionString() const {
    return m_pool.connectionString();
}

} // namespace smsc::store
