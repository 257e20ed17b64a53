// A SQLite store is a file the business uses too: what the schema makes of it, what the upgrade
// script does to a store the business has added to, and what the centre says about a store that
// lets no reader in while it commits.
#include "core/LogFile.h"
#include "support/EngineFixture.h"
#include "support/QStringPrinter.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <sqlite3.h>

using namespace smsc;
using namespace smsc::test;

namespace {

// One connection to a store file, as a business program or a shell has it: no busy time-out
// unless the test sets one.
class RawDb {
public:
    explicit RawDb(const QString& path) {
        if (sqlite3_open(path.toUtf8().constData(), &m_db) != SQLITE_OK)
            throw std::runtime_error("cannot open " + path.toStdString());
    }
    ~RawDb() { sqlite3_close(m_db); }
    // The error text, empty when every statement ran.
    std::string run(const char* sql) {
        char* error = nullptr;
        const int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, &error);
        const std::string message = error ? error : "";
        sqlite3_free(error);
        return rc == SQLITE_OK ? std::string() : message;
    }
    // The first column of every row, joined by ",".
    std::string column(const char* select) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(m_db, select, -1, &stmt, nullptr) != SQLITE_OK)
            return std::string("error: ") + sqlite3_errmsg(m_db);
        std::string out;
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
            out += (out.empty() ? "" : ",") + std::string(text ? text : "NULL");
        }
        if (rc != SQLITE_DONE)
            out = std::string("error: ") + sqlite3_errmsg(m_db);
        sqlite3_finalize(stmt);
        return out;
    }

private:
    sqlite3* m_db = nullptr;
};

// The store as an earlier version made it: the schema without AUTOINCREMENT and in the
// rollback-journal mode, which is what such a store is in.
// extraColumns: more of SMS's definition, written after its last column.
void CreateOldStore(const QString& path, const QByteArray& extraColumns = {}) {
    QFile schema(Q(SMSC_SOURCE_DIR "/schema/sqlite.sql"));
    ASSERT_TRUE(schema.open(QIODevice::ReadOnly));
    QByteArray text =
        schema.readAll().replace(" AUTOINCREMENT", "").replace("journal_mode = WAL", "journal_mode = DELETE");
    const QByteArray end = "    SendStatus  TEXT\n);\n\nCREATE TABLE IF NOT EXISTS SMSHis";
    ASSERT_TRUE(text.contains(end));
    text.replace(end, "    SendStatus  TEXT" + extraColumns + "\n);\n\nCREATE TABLE IF NOT EXISTS SMSHis");
    RawDb db(path);
    ASSERT_EQ(db.run(text), "");
}

// Every object of a store, item by item.
const char kEveryObject[] = "SELECT type || '|' || name || '|' || tbl_name || '|' || coalesce(sql, '') FROM "
                            "sqlite_master ORDER BY type, name";

struct ScriptRun {
    int status = -1;
    QString output;
};

ScriptRun Upgrade(const QString& path) {
    QProcess script;
    script.setProcessChannelMode(QProcess::MergedChannels);
    script.start(Q("/bin/sh"), {Q(SMSC_SOURCE_DIR "/schema/sqlite-autoincrement.sh"), path});
    script.waitForFinished(60000);
    return {script.exitStatus() == QProcess::NormalExit ? script.exitCode() : -1,
            QString::fromUtf8(script.readAll())};
}

} // namespace

// The package test's poll and a business report read the store while the centre commits: with
// the schema's store they get in at once, without a busy time-out of their own.
// The log file: each line with its time; past the size it moves to .1, .1 to .2 and so on, and no
// more old files than asked are kept; private, in a private folder when it makes the folder, and
// a folder that was there (/var/log) left as it was; a folder that cannot be made is said.
TEST(LogFileOnDisk, RotatesBySizeAndKeepsAFewFiles) {
    QTemporaryDir dir;
    const QString path = dir.filePath(Q("state/smscenter/smscenter.log"));
    LogFile log(path, 100, 2);
    for (int i = 0; i < 12; ++i)
        ASSERT_TRUE(
            log.write(Q("2026-12-17 10:00:00"), Q("line %1 .........").arg(i, 2, 10, QLatin1Char('0'))))
            << log.error().toStdString();
    const auto read = [](const QString& p) {
        QFile f(p);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : Q("<missing>");
    };
    // 37 bytes a line: two lines a file, the newest in the file itself.
    EXPECT_EQ(read(path),
              Q("2026-12-17 10:00:00 line 10 .........\n2026-12-17 10:00:00 line 11 .........\n"));
    EXPECT_TRUE(read(path + Q(".1")).startsWith(Q("2026-12-17 10:00:00 line 08")));
    EXPECT_TRUE(read(path + Q(".2")).startsWith(Q("2026-12-17 10:00:00 line 06")));
    EXPECT_FALSE(QFile::exists(path + Q(".3")));
    EXPECT_EQ(QFile::permissions(path) & (QFileDevice::ReadGroup | QFileDevice::ReadOther), 0);
    EXPECT_EQ(QFile::permissions(dir.filePath(Q("state/smscenter"))) & QFileDevice::ReadOther, 0);
    const QFileDevice::Permissions shared = QFile::permissions(dir.path());
    ASSERT_TRUE(QFile::setPermissions(dir.path(), shared | QFileDevice::ReadOther | QFileDevice::ExeOther));
    LogFile inShared(dir.filePath(Q("shared.log")));
    ASSERT_TRUE(inShared.write(Q("2026-12-17 10:00:00"), Q("x")));
    EXPECT_TRUE(QFile::permissions(dir.path()) & QFileDevice::ReadOther)
        << "a folder it did not make is as it was";
    EXPECT_EQ(QFile::permissions(dir.filePath(Q("shared.log"))) & QFileDevice::ReadOther, 0);

    QFile blocker(dir.filePath(Q("file")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    LogFile nowhere(dir.filePath(Q("file/smscenter.log")));
    EXPECT_FALSE(nowhere.write(Q("2026-12-17 10:00:00"), Q("x")));
    EXPECT_TRUE(nowhere.error().contains(Q("无法创建文件夹"))) << nowhere.error().toStdString();
}

TEST(LogFileOnDisk, TheDefaultPlaceIsTheUsersStateFolder) {
    qputenv("XDG_STATE_HOME", "/srv/state");
    EXPECT_EQ(LogFile::DefaultPath(), Q("/srv/state/smscenter/smscenter.log"));
    qputenv("XDG_STATE_HOME", "relative");
    EXPECT_EQ(LogFile::DefaultPath(), QDir::homePath() + Q("/.local/state/smscenter/smscenter.log"));
    qunsetenv("XDG_STATE_HOME");
}

TEST(SqliteStoreFile, AReaderIsNotRefusedWhileAWriterCommits) {
    QTemporaryDir dir;
    const QString path = dir.filePath(Q("store.db"));
    CreateSqliteStore(path);
    RawDb centre(path);
    RawDb reader(path);
    EXPECT_EQ(reader.column("PRAGMA journal_mode"), "wal") << "kept in the file";
    ASSERT_EQ(centre.run("INSERT INTO SMS (CellNumber) VALUES ('13800000001')"), "");
    // The strongest lock a commit takes, held.
    ASSERT_EQ(centre.run("BEGIN EXCLUSIVE; INSERT INTO SMSHis (SysNo) VALUES (1); DELETE FROM SMS"), "");
    EXPECT_EQ(reader.column("SELECT count(*) FROM SMS"), "1");
    EXPECT_EQ(reader.column("SELECT count(*) FROM SMSHis"), "0");
    ASSERT_EQ(centre.run("COMMIT"), "");
    EXPECT_EQ(reader.column("SELECT count(*) FROM SMSHis"), "1");
}

// A store made before SysNo was AUTOINCREMENT, with what a business adds to SMS: a column of its
// own, a view, a trigger. The script keeps all of it and the next number follows the history.
TEST(SqliteMigration, KeepsTheBusinessColumnsIndexesViewsAndTriggers) {
    QTemporaryDir dir;
    const QString path = dir.filePath(Q("old.db"));
    CreateOldStore(path);
    {
        RawDb db(path);
        ASSERT_EQ(db.run("ALTER TABLE SMS ADD COLUMN Dept TEXT NOT NULL DEFAULT 'sales';"
                         "CREATE VIEW Waiting AS SELECT SysNo, Dept FROM SMS WHERE Status = 0;"
                         "CREATE TRIGGER Stamp AFTER INSERT ON sms BEGIN "
                         "UPDATE SMS SET SendStatus = 'new' WHERE SysNo = NEW.SysNo; END;"
                         "INSERT INTO SMSHis (SysNo, CellNumber) VALUES (41, 'sent long ago');"
                         "INSERT INTO SMS (SysNo, CellNumber, Dept) VALUES (7, 'waiting', 'ops');"),
                  "");
    }
    const ScriptRun run = Upgrade(path);
    ASSERT_EQ(run.status, 0) << run.output.toStdString();
    RawDb db(path);
    EXPECT_EQ(db.column("SELECT SysNo || Dept FROM Waiting"), "7ops");
    EXPECT_EQ(db.column("SELECT name FROM sqlite_master WHERE tbl_name = 'SMS' COLLATE NOCASE "
                        "AND type IN ('index', 'trigger') ORDER BY name"),
              "SMS_Queued,SMS_RetriesUsed,Stamp");
    ASSERT_EQ(db.run("DELETE FROM SMS; INSERT INTO SMS (CellNumber) VALUES ('new');"), "");
    EXPECT_EQ(db.column("SELECT SysNo || Dept || SendStatus FROM SMS"), "42salesnew");
    // The centre's booking copies SMS whole into SMSHis: the business column must be in both.
    EXPECT_EQ(db.column("SELECT count(*) FROM pragma_table_info('SMS')"), "9");

    // Again on the moved store: nothing but the number is looked at.
    const ScriptRun again = Upgrade(path);
    EXPECT_EQ(again.status, 0) << again.output.toStdString();
    EXPECT_TRUE(again.output.contains(Q("AUTOINCREMENT already"))) << again.output.toStdString();
    EXPECT_EQ(db.column("SELECT SysNo || Dept FROM SMS"), "42sales");
}

// A business schema around SMS: strings and quoted names holding "--" and "/*", a view with an
// INSTEAD OF trigger through which the business queues, an index on a quoted column, a table of
// its own with a CHECK. After the upgrade every object is as it was, item by item, but SMS's own
// text; its columns are the same, and the view still queues.
TEST(SqliteMigration, KeepsEveryObjectOfABusinessSchema) {
    QTemporaryDir dir;
    const QString path = dir.filePath(Q("business.db"));
    CreateOldStore(path, ",\n    Note        TEXT DEFAULT '-- none /* yet', -- the desk's note\n"
                         "    \"Dept--Code\" TEXT /* quoted; 'still' a comment */");
    {
        RawDb db(path);
        ASSERT_EQ(db.run("CREATE TABLE Depts (Code TEXT PRIMARY KEY CHECK (Code <> '--'));"
                         "CREATE INDEX SMS_Dept ON SMS (\"Dept--Code\");"
                         "CREATE VIEW Outbox AS SELECT CellNumber, SMSContent, \"Dept--Code\" FROM SMS;"
                         "CREATE TRIGGER OutboxQueues INSTEAD OF INSERT ON Outbox BEGIN "
                         "INSERT INTO SMS (CellNumber, SMSContent, \"Dept--Code\") "
                         "VALUES (NEW.CellNumber, NEW.SMSContent, NEW.\"Dept--Code\"); END;"
                         "INSERT INTO SMS (SysNo, CellNumber) VALUES (7, 'waiting');"),
                  "");
    }
    RawDb db(path);
    const char* otherObjects =
        "SELECT type || '|' || name || '|' || tbl_name || '|' || sql FROM sqlite_master "
        "WHERE name <> 'SMS' AND name <> 'sqlite_sequence' ORDER BY type, name";
    const char* columns = "SELECT name || '|' || type || '|' || \"notnull\" || '|' || coalesce(dflt_value, "
                          "'NULL') || '|' || pk "
                          "FROM pragma_table_xinfo('SMS') ORDER BY cid";
    const std::string objectsBefore = db.column(otherObjects), columnsBefore = db.column(columns);
    const ScriptRun run = Upgrade(path);
    ASSERT_EQ(run.status, 0) << run.output.toStdString();
    EXPECT_EQ(db.column(otherObjects), objectsBefore);
    EXPECT_EQ(db.column(columns), columnsBefore);
    EXPECT_NE(db.column("SELECT sql FROM sqlite_master WHERE name = 'SMS'").find("AUTOINCREMENT"),
              std::string::npos);
    ASSERT_EQ(db.run("INSERT INTO Outbox VALUES ('13800138000', 'hi', 'D1')"), "");
    EXPECT_EQ(db.column("SELECT SysNo || Note || \"Dept--Code\" FROM SMS WHERE SysNo > 7"),
              "8-- none /* yetD1");
    EXPECT_NE(db.run("INSERT INTO Depts VALUES ('--')"), "") << "the CHECK of another table is kept";
}

// Words that only look like what the rebuild refuses or skips: a column named CheckedBy, a comment
// that mentions AUTOINCREMENT. The table is rebuilt and the column kept.
TEST(SqliteMigration, ReadsTheTableAsSqliteDoes) {
    QTemporaryDir dir;
    const QString path = dir.filePath(Q("words.db"));
    CreateOldStore(path, ",\n    CheckedBy   TEXT /* not AUTOINCREMENT, no CHECK */,\n"
                         "    UniqueRef   TEXT -- REFERENCES nothing, AUTOINCREMENT neither");
    {
        RawDb db(path);
        ASSERT_EQ(db.run("INSERT INTO SMS (SysNo, CellNumber, CheckedBy) VALUES (7, 'waiting', 'ops')"), "");
    }
    const ScriptRun run = Upgrade(path);
    ASSERT_EQ(run.status, 0) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains(Q("rebuilt with AUTOINCREMENT"))) << run.output.toStdString();
    RawDb db(path);
    EXPECT_EQ(db.column("SELECT SysNo || CheckedBy FROM SMS"), "7ops");
    EXPECT_NE(db.column("SELECT sql FROM sqlite_master WHERE name = 'SMS'").find("AUTOINCREMENT"),
              std::string::npos);
}

// What the rebuild cannot carry over, and a store that fails half-way, leave the file as it was.
TEST(SqliteMigration, RefusesOrFailsWithNothingChanged) {
    QTemporaryDir dir;
    struct Case {
        const char* name;
        const char* change;
        const char* said;
    } cases[] = {
        {"check", "ALTER TABLE SMS ADD COLUMN Kind TEXT CHECK (Kind <> 'x')", "CHECK"},
        {"check after a string holding --",
         "ALTER TABLE SMS ADD COLUMN Kind TEXT DEFAULT '--' CHECK (Kind <> 'x')", "CHECK"},
        {"check after a quoted name holding /*",
         "ALTER TABLE SMS ADD COLUMN \"a/*b\" TEXT CHECK (\"a/*b\" <> 'x')", "CHECK"},
        {"a conflict clause", "ALTER TABLE SMS ADD COLUMN Kind TEXT NOT NULL ON CONFLICT REPLACE DEFAULT 'k'",
         "CONFLICT"},
        {"no history", "DROP TABLE SMSHis", "no such table: SMSHis"},
    };
    for (const Case& c : cases) {
        const QString path = dir.filePath(QStringLiteral("case%1.db").arg(&c - cases));
        CreateOldStore(path);
        RawDb db(path);
        ASSERT_EQ(db.run(c.change), "") << c.name;
        ASSERT_EQ(db.run("INSERT INTO SMS (SysNo, CellNumber) VALUES (7, 'waiting')"), "");
        const std::string before = db.column(kEveryObject);
        const ScriptRun run = Upgrade(path);
        EXPECT_NE(run.status, 0) << c.name;
        EXPECT_TRUE(run.output.contains(Q(c.said))) << c.name << ": " << run.output.toStdString();
        EXPECT_EQ(db.column(kEveryObject), before) << c.name;
        EXPECT_EQ(db.column("SELECT SysNo FROM SMS"), "7") << c.name;
    }
}

class StoreFileService : public Engine {};

// A store left in rollback-journal mode is said once at start, with what to do; the schema's
// store is not mentioned.
TEST_P(StoreFileService, AStoreOutsideWalModeIsSaidOnceAtStart) {
    const QString path = store->connectionString().mid(int(qstrlen("sqlite:")));
    const QString warning = Q("SQLite数据库不是WAL模式（delete）");
    const auto said = [&] {
        return std::count_if(log.events.cbegin(), log.events.cend(),
                             [&](const QString& e) { return e.contains(warning); });
    };
    ASSERT_TRUE(service->StartServerClick());
    EXPECT_EQ(said(), 0) << log.events.join(Q("\n")).toStdString();
    service->StopServerClick();
    {
        RawDb db(path);
        ASSERT_EQ(db.run("PRAGMA journal_mode = DELETE"), "");
    }
    ASSERT_TRUE(service->StartServerClick());
    service->StopServerClick();
    ASSERT_TRUE(service->StartServerClick());
    EXPECT_EQ(said(), 1) << log.events.join(Q("\n")).toStdString();
    EXPECT_TRUE(log.events.join(Q("\n")).contains(Q("PRAGMA journal_mode=WAL")));
}

INSTANTIATE_TEST_SUITE_P(Sqlite, StoreFileService, ::testing::Values("sqlite"));
