-- Message store for SQLite. Date-times are local-time text 'YYYY-MM-DD HH:MM:SS'.
-- SMSHis has the columns of SMS in the same order: rows are copied with INSERT ... SELECT *.
-- AUTOINCREMENT: a SysNo is never handed out twice, not even once the queue has emptied (without it
-- SQLite starts again from the largest number still in SMS). An older store is moved to it with
-- sqlite-autoincrement.sh beside this file.
-- Every statement is "IF NOT EXISTS": run on a store made by an earlier version, the file adds
-- what that store lacks (tables, indexes) and leaves the rest alone.

-- Write-ahead logging, kept in the file: a reader (the business, a report, sqlite3 in a shell) is
-- never refused while the centre commits, and the centre reads while the business writes. Two
-- writers still take turns, so a program that writes here waits for the lock (a busy time-out)
-- instead of failing at once. The file, its -wal and its -shm must stay on a local disk.
PRAGMA journal_mode = WAL;

CREATE TABLE IF NOT EXISTS SMS (
    SysNo       INTEGER PRIMARY KEY AUTOINCREMENT,
    CellNumber  TEXT,
    SMSContent  TEXT,
    CreateTime  TEXT NOT NULL DEFAULT (datetime('now', 'localtime')),
    Status      INTEGER NOT NULL DEFAULT 0,
    ToCom       INTEGER,
    RetryCount  INTEGER DEFAULT 0,
    SendStatus  TEXT
);

CREATE TABLE IF NOT EXISTS SMSHis (
    SysNo       INTEGER NOT NULL,
    CellNumber  TEXT,
    SMSContent  TEXT,
    CreateTime  TEXT,
    Status      INTEGER,
    ToCom       INTEGER,
    RetryCount  INTEGER,
    SendStatus  TEXT
);
CREATE INDEX IF NOT EXISTS SMSHis_SysNo ON SMSHis (SysNo);
-- What the dispatch cycle reads, served by indexes so that its cost does not grow with the store:
-- the queued rows by age (rows older than SMSHour stay queued for good and are never read), and
-- the rows whose retries ran out, which a refusal moves (none, nearly always). Both partial: they
-- hold only what the statements look for.
CREATE INDEX IF NOT EXISTS SMS_Queued ON SMS (CreateTime) WHERE Status = 0;
CREATE INDEX IF NOT EXISTS SMS_RetriesUsed ON SMS (SysNo) WHERE RetryCount < 0;

-- Rows a centre sharing the queue (ShareQueue) has taken and not yet booked: the other centres
-- leave them alone, also after that centre died, until it is back or the claim is old.
CREATE TABLE IF NOT EXISTS SMSClaim (
    SysNo       INTEGER PRIMARY KEY,
    Centre      TEXT NOT NULL,
    ClaimedAt   TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS SMSRecv (
    cellnumber  TEXT,
    smscontent  TEXT,
    FromCom     TEXT DEFAULT '',
    MessageID   TEXT,
    HandleTime  TEXT,
    RecvNo      INTEGER PRIMARY KEY,
    ReceivedAt  TEXT NOT NULL DEFAULT (datetime('now', 'localtime'))
);
-- Fetched messages kept locally are stored again only when the store lacks them: looked up by id.
CREATE INDEX IF NOT EXISTS SMSRecv_MessageID ON SMSRecv (MessageID);

CREATE TABLE IF NOT EXISTS cCtrSplr (
    SplrNo      INTEGER PRIMARY KEY,
    comMode     INTEGER NOT NULL,
    SplrName    TEXT,
    QQ          TEXT,
    CtmrContMan TEXT,
    LoginCode   TEXT,
    LoginName   TEXT,
    FollowID    TEXT,
    CtryCity    TEXT,
    userCode    TEXT
);
