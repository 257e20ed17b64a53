/*
 * Turns a backend value into a new client object, which the caller owns and must still open.
 */
#include "store/DbConnectionFactory.h"

#include "core/Error.h"
#include "store/OdbcConnection.h"
#include "store/PostgresConnection.h"
#include "store/SqliteConnection.h"

namespace smsc::store {

std::unique_ptr<DbConnection> CreateDbConnection(Backend backend) {
    switch (backend) {
    case Backend::Sqlite:
        return std::make_unique<SqliteConnection>();
    case Backend::Odbc:
        return std::make_unique<OdbcConnection>();
    case Backend::Postgres:
        return std::make_unique<PostgresConnection>();
    }
    // Reached only when a cast integer, such as 3, matches no enumerator.
    throw Error(QStringLiteral("Unknown database backend"));
}

} // namespace smsc::store
