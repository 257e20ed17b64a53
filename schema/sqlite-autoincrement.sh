#!/bin/sh
# Moves an SQLite store made before SMS.SysNo was AUTOINCREMENT to the current schema, so that no
# SysNo already in the queue or the history is handed out again. Stop every centre and every
# business program writing to the store, keep a copy of the file, then:
#     sh schema/sqlite-autoincrement.sh /path/to/store.db
# SMS is rebuilt with every column it has (the business's own too, copied by name, with their
# types, NOT NULL and defaults), its indexes and triggers are made again, and the views are dropped
# and made again around the rebuild. Everything runs in one transaction that stops at the first
# error, so the store is either moved whole or left as it was. A table with something the rebuild
# cannot carry over (a CHECK, COLLATE, REFERENCES, UNIQUE or generated column: found among the
# table's words, comments left out) is refused before anything changes; triggers and indexes are
# found whatever the case in which they name the table. On a store that has AUTOINCREMENT already only the next number is checked.
set -eu
STORE=${1:?usage: sqlite-autoincrement.sh STORE.db}
[ -f "$STORE" ] || { echo "sqlite-autoincrement: no store file $STORE" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "sqlite-autoincrement: needs sqlite3 (apt-get install sqlite3)" >&2; exit 1; }

# The statements of the move, written from what the store holds now.
PLAN=$(sqlite3 -batch -bail -noheader -list -cmd '.timeout 10000' "$STORE" <<'SQL'
CREATE TEMP VIEW sms_table AS
    SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'SMS' COLLATE NOCASE;
CREATE TEMP VIEW sms_columns AS
    SELECT cid, '"' || replace(name, '"', '""') || '"' AS quoted, name, type, "notnull", dflt_value, pk, hidden
    FROM pragma_table_xinfo('SMS');
-- The table's text as SQLite reads it, for its key words: comments taken out, then every word
-- between blanks, upper case, so that a column named CheckedBy is no CHECK and a comment that
-- mentions AUTOINCREMENT is no AUTOINCREMENT.
CREATE TEMP VIEW sms_words AS
    WITH RECURSIVE stripped(s, n) AS (
        SELECT (SELECT sql FROM sms_table) || char(10), 0
        UNION ALL
        SELECT CASE
                   WHEN instr(s, '/*') > 0 AND (instr(s, '--') = 0 OR instr(s, '/*') < instr(s, '--'))
                       THEN substr(s, 1, instr(s, '/*') - 1) || ' ' ||
                            CASE WHEN instr(substr(s, instr(s, '/*') + 2), '*/') > 0
                                 THEN substr(s, instr(s, '/*') + 1 + instr(substr(s, instr(s, '/*') + 2), '*/') + 2)
                                 ELSE '' END
                   ELSE substr(s, 1, instr(s, '--') - 1) || ' ' ||
                        substr(s, instr(s, '--') + instr(substr(s, instr(s, '--')), char(10)) - 1)
               END,
               n + 1
        FROM stripped WHERE (instr(s, '/*') > 0 OR instr(s, '--') > 0) AND n < 10000
    )
    SELECT ' ' || upper(replace(replace(replace(replace(replace(replace(replace(s, '(', ' '), ')', ' '), ',', ' '),
                                                        char(10), ' '), char(13), ' '), char(9), ' '), ';', ' ')) || ' '
           AS text
    FROM stripped ORDER BY n DESC LIMIT 1;
CREATE TEMP VIEW refusal AS
    SELECT CASE
        WHEN NOT EXISTS (SELECT 1 FROM sms_table) THEN 'the store has no SMS table'
        WHEN (SELECT count(*) FROM sms_columns WHERE pk > 0) <> 1
            OR NOT EXISTS (SELECT 1 FROM sms_columns WHERE pk = 1 AND name = 'SysNo' AND upper(type) = 'INTEGER')
            THEN 'SMS.SysNo is not the table''s INTEGER PRIMARY KEY'
        WHEN EXISTS (SELECT 1 FROM sms_columns WHERE hidden <> 0) THEN 'SMS has a generated column'
        WHEN (SELECT text FROM sms_words) GLOB '* CHECK *'
            OR (SELECT text FROM sms_words) GLOB '* COLLATE *'
            OR (SELECT text FROM sms_words) GLOB '* REFERENCES *'
            OR (SELECT text FROM sms_words) GLOB '* UNIQUE *'
            OR (SELECT text FROM sms_words) GLOB '* CONSTRAINT *'
            OR (SELECT text FROM sms_words) GLOB '* WITHOUT *ROWID *'
            THEN 'SMS has a constraint or a collation this script does not carry over (CHECK, COLLATE, REFERENCES, UNIQUE, CONSTRAINT, WITHOUT ROWID)'
    END AS why;
CREATE TEMP VIEW needs_rebuild AS
    SELECT (SELECT text FROM sms_words) NOT GLOB '* AUTOINCREMENT *' AS yes;

SELECT '.bail on';
SELECT '.print "sqlite-autoincrement: refused, nothing changed: ' || why || '"' || char(10) || '.exit 1'
    FROM refusal WHERE why IS NOT NULL;
SELECT 'PRAGMA foreign_keys = OFF;';
SELECT 'PRAGMA legacy_alter_table = ON;';
SELECT 'BEGIN IMMEDIATE;';
-- The store must be the one this plan was written from.
SELECT 'CREATE TEMP TABLE upgrade_guard (v INTEGER CHECK (v = ' || schema_version || '));'
       || char(10) || 'INSERT INTO upgrade_guard SELECT schema_version FROM pragma_schema_version;'
    FROM pragma_schema_version;

SELECT 'DROP VIEW "' || replace(name, '"', '""') || '";'
    FROM sqlite_master WHERE type = 'view' AND (SELECT yes FROM needs_rebuild) ORDER BY rowid DESC;
SELECT 'CREATE TABLE "SMS_autoincrement" (' || group_concat(definition, ', ') || ');'
    FROM (SELECT quoted || ' ' || type
                 || CASE WHEN pk = 1 THEN ' PRIMARY KEY AUTOINCREMENT' ELSE '' END
                 || CASE WHEN "notnull" THEN ' NOT NULL' ELSE '' END
                 || CASE WHEN dflt_value IS NOT NULL THEN ' DEFAULT (' || dflt_value || ')' ELSE '' END
                 AS definition
          FROM sms_columns ORDER BY cid)
    WHERE (SELECT yes FROM needs_rebuild);
SELECT 'INSERT INTO "SMS_autoincrement" (' || group_concat(quoted, ', ') || ') SELECT '
       || group_concat(quoted, ', ') || ' FROM SMS;'
    FROM (SELECT quoted FROM sms_columns ORDER BY cid)
    WHERE (SELECT yes FROM needs_rebuild);
SELECT 'DROP TABLE SMS;' || char(10) || 'ALTER TABLE "SMS_autoincrement" RENAME TO SMS;'
    WHERE (SELECT yes FROM needs_rebuild);
-- Indexes and triggers went with the old table; views were dropped above: all made again as they
-- were written.
SELECT sql || ';' FROM sqlite_master
    WHERE type IN ('index', 'trigger') AND tbl_name = 'SMS' COLLATE NOCASE AND sql IS NOT NULL
          AND (SELECT yes FROM needs_rebuild)
    ORDER BY type = 'trigger', rowid;
SELECT sql || ';' FROM sqlite_master WHERE type = 'view' AND (SELECT yes FROM needs_rebuild) ORDER BY rowid;

-- The next number comes after every number the queue or the history has ever held.
SELECT 'INSERT INTO sqlite_sequence (name, seq) SELECT ''SMS'', 0'
       || ' WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = ''SMS'');';
SELECT 'UPDATE sqlite_sequence SET seq = max(seq, (SELECT coalesce(max(SysNo), 0) FROM SMSHis),'
       || ' (SELECT coalesce(max(SysNo), 0) FROM SMS)) WHERE name = ''SMS'';';
SELECT 'COMMIT;';
SELECT '.print "sqlite-autoincrement: ' || CASE WHEN yes THEN 'SMS rebuilt with AUTOINCREMENT' ELSE 'SMS has AUTOINCREMENT already' END
       || '; the next SysNo follows every number in SMS and SMSHis"'
    FROM needs_rebuild;
SQL
)
printf '%s\n' "$PLAN" | sqlite3 -batch -bail -cmd '.timeout 10000' "$STORE"
