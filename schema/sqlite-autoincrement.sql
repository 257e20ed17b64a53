-- Moves an SQLite store made before SMS.SysNo was AUTOINCREMENT to the current schema, so that no
-- SysNo already in the history is handed out again. Stop every centre and the business program
-- writing to the store, keep a copy of the file, then:
--     sqlite3 /path/to/store.db < schema/sqlite-autoincrement.sql
-- Running it on a store that already has AUTOINCREMENT changes nothing but the table's rebuild.
PRAGMA foreign_keys = OFF;
BEGIN IMMEDIATE;

CREATE TABLE SMS_autoincrement (
    SysNo       INTEGER PRIMARY KEY AUTOINCREMENT,
    CellNumber  TEXT,
    SMSContent  TEXT,
    CreateTime  TEXT NOT NULL DEFAULT (datetime('now', 'localtime')),
    Status      INTEGER NOT NULL DEFAULT 0,
    ToCom       INTEGER,
    RetryCount  INTEGER DEFAULT 0,
    SendStatus  TEXT
);
INSERT INTO SMS_autoincrement (SysNo, CellNumber, SMSContent, CreateTime, Status, ToCom, RetryCount, SendStatus)
    SELECT SysNo, CellNumber, SMSContent, CreateTime, Status, ToCom, RetryCount, SendStatus FROM SMS;
DROP TABLE SMS;
ALTER TABLE SMS_autoincrement RENAME TO SMS;

-- The next number comes after every number the queue or the history has ever held.
INSERT INTO sqlite_sequence (name, seq)
    SELECT 'SMS', 0 WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'SMS');
UPDATE sqlite_sequence
    SET seq = max(seq, (SELECT coalesce(max(SysNo), 0) FROM SMSHis), (SELECT coalesce(max(SysNo), 0) FROM SMS))
    WHERE name = 'SMS';

COMMIT;
