#pragma once

#include <QString>

namespace smsc::store {

enum class Backend { Odbc, Postgres, Sqlite };

// A connection string of the settings file, understood: which client serves it and what that
// client is given. ADO strings carried over from Windows become FreeTDS ODBC strings.
struct ConnectionSpec {
    Backend backend = Backend::Sqlite;
    QString target; // ODBC connection string, libpq conninfo or URI, or the SQLite file path
};

// Raise smsc::Error with a clear text when the string has none of the known forms. The text never
// repeats the string, which may hold a password.
ConnectionSpec ParseConnectionString(const QString& connectionString);

// What names the store a connection string reaches, without its credentials: the engine with the
// SQLite file's real path, PostgreSQL's host, port, database and options (a search path), or ODBC's
// data source, server, port and database. Two strings reaching one store with other passwords (or keys in
// another order) give the same text; raises like ParseConnectionString.
QString StoreIdentity(const QString& connectionString);

// Why the store of a SQLite connection string is out of reach (its file, or the folder holding
// it, is not there); empty for a file that is there and for every other engine.
QString MissingStoreFile(const QString& connectionString);

// Map "Provider=SQLOLEDB;Data Source=host[,port];Initial Catalog=db;User ID=u;Password=p" to an
// ODBC string for FreeTDS. Raise for integrated (Windows) security and for a missing server.
QString AdoToOdbc(const QString& adoString);

// The connection strings the data-source dialog writes, for FreeTDS and for libpq; each value is
// quoted so that no character of it can start another attribute.
QString OdbcConnectionString(const QString& server, int port, const QString& database, const QString& user,
                             const QString& password);
QString PostgresConnectionString(const QString& host, int port, const QString& database, const QString& user,
                                 const QString& password);

// The fields the data-source dialog shows for a connection string: the engine, and the server,
// port, database, user and password (or the SQLite file in `server`). What the string does not say
// is empty (port 0). Raises like ParseConnectionString.
struct ConnectionFields {
    Backend backend = Backend::Sqlite;
    QString server;
    int port = 0;
    QString database;
    QString user;
    QString password;
};
ConnectionFields FieldsOf(const QString& connectionString);

// The string with the value of any password attribute replaced by asterisks; everything else is
// left as it was. Works on every form above, parseable or not.
QString MaskConnectionString(const QString& connectionString);

// A text from a driver or server with every password of the connection string in it replaced by
// asterisks, as written and as meant (unquoted, unescaped).
QString MaskSecretsIn(const QString& text, const QString& connectionString);

} // namespace smsc::store
