#!/bin/sh
# Moves an SQLite store made before SMS.SysNo was AUTOINCREMENT to the current schema, so that no
# SysNo already in the queue or the history is handed out again. Stop every centre and every
# business program writing to the store, keep a copy of the file, then:
#     sh schema/sqlite-autoincrement.sh /path/to/store.db
# SMS is rebuilt with every column it has (the business's own too, copied by name, with their
# types, NOT NULL and defaults), its indexes and triggers are made again, and the views are dropped
# and made again around the rebuild, with their own (INSTEAD OF) triggers. Everything runs in one
# transaction that stops at the first error, so the store is either moved whole or left as it was.
# A table with something the rebuild cannot carry over (a CHECK, COLLATE, REFERENCES, UNIQUE, ON
# CONFLICT, STRICT or generated column: found among the table's words, its strings, quoted names
# and comments left out as SQLite reads them) is refused before anything changes; triggers and
# indexes are found whatever the case in which they name the table. On a store that has
# AUTOINCREMENT already only the next number is checked.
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
-- The table's text as SQLite reads it, for its key words: strings, quoted names ("…", `…`, […])
-- and comments taken out, read character by character as SQLite's tokenizer reads them (a "--"
-- in a string is no comment, a "'" in a comment no string); then every word between blanks,
-- upper case, so that a column named CheckedBy is no CHECK and a comment that mentions
-- AUTOINCREMENT is no AUTOINCREMENT. States: n (the statement itself), s, d, k, r (inside a
-- string, a "name", a `name`, a [name]), l and b (a line and a block comment).
CREATE TEMP VIEW sms_words AS
    WITH RECURSIVE scan(i, state, kept) AS (
        SELECT 1, 'n', ''
        UNION ALL
        SELECT i + CASE WHEN (state = 'n' AND substr(t, i, 2) IN ('--', '/*'))
                              OR (state = 'b' AND substr(t, i, 2) = '*/')
                              OR (state = 's' AND substr(t, i, 2) = '''''')
                              OR (state = 'd' AND substr(t, i, 2) = '""')
                              OR (state = 'k' AND substr(t, i, 2) = '``')
                         THEN 2 ELSE 1 END,
               CASE state
                   WHEN 'n' THEN CASE WHEN substr(t, i, 2) = '--' THEN 'l'
                                      WHEN substr(t, i, 2) = '/*' THEN 'b'
                                      WHEN substr(t, i, 1) = '''' THEN 's'
                                      WHEN substr(t, i, 1) = '"' THEN 'd'
                                      WHEN substr(t, i, 1) = '`' THEN 'k'
                                      WHEN substr(t, i, 1) = '[' THEN 'r'
                                      ELSE 'n' END
                   WHEN 'l' THEN CASE WHEN substr(t, i, 1) = char(10) THEN 'n' ELSE 'l' END
                   WHEN 'b' THEN CASE WHEN substr(t, i, 2) = '*/' THEN 'n' ELSE 'b' END
                   WHEN 's' THEN CASE WHEN substr(t, i, 2) = '''''' THEN 's'
                                      WHEN substr(t, i, 1) = '''' THEN 'n' ELSE 's' END
                   WHEN 'd' THEN CASE WHEN substr(t, i, 2) = '""' THEN 'd'
                                      WHEN substr(t, i, 1) = '"' THEN 'n' ELSE 'd' END
                   WHEN 'k' THEN CASE WHEN substr(t, i, 2) = '``' THEN 'k'
                                      WHEN substr(t, i, 1) = '`' THEN 'n' ELSE 'k' END
                   ELSE CASE WHEN substr(t, i, 1) = ']' THEN 'n' ELSE 'r' END
               END,
               kept || CASE WHEN state = 'n' AND substr(t, i, 2) NOT IN ('--', '/*')
                                 AND substr(t, i, 1) NOT IN ('''', '"', '`', '[')
                            THEN substr(t, i, 1) ELSE ' ' END
        FROM scan, (SELECT sql AS t FROM sms_table)
        WHERE i <= length(t)
    )
    SELECT ' ' || upper(replace(replace(replace(replace(replace(replace(replace(kept, '(', ' '), ')', ' '), ',', ' '),
                                                        char(10), ' '), char(13), ' '), char(9), ' '), ';', ' ')) || ' '
           AS text
    FROM scan ORDER BY i DESC LIMIT 1;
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
            OR (SELECT text FROM sms_words) GLOB '* CONFLICT *'
            OR (SELECT text FROM sms_words) GLOB '* STRICT *'
            OR (SELECT text FROM sms_words) GLOB '* DESC *'
            THEN 'SMS has a constraint, a collation or an option this script does not carry over (CHECK, COLLATE, REFERENCES, UNIQUE, CONSTRAINT, ON CONFLICT, WITHOUT ROWID, STRICT, PRIMARY KEY DESC): make the new table by hand'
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
-- A view's own triggers (INSTEAD OF, through which a business may queue) went with the view.
SELECT sql || ';' FROM sqlite_master
    WHERE type = 'trigger' AND (SELECT yes FROM needs_rebuild)
          AND tbl_name COLLATE NOCASE IN (SELECT name FROM sqlite_master WHERE type = 'view')
    ORDER BY rowid;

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
