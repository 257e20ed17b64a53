// The booking journal: its text, and its file across restarts, torn writes and several stores.
#include "core/LogSink.h"
#include "cycle/Journal.h"
#include "support/FullDisk.h"
#include "support/QStringPrinter.h"
#include "support/RecordingLog.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>


#include <sys/stat.h>

using namespace smsc;
using cycle::Journal;
using cycle::JournalEntry;
using cycle::ReadJournal;

namespace {

JournalEntry Single(qint64 sysNo, const QString& store = QStringLiteral("s1")) {
    JournalEntry e;
    e.store = store;
    e.sysNos = {sysNo};
    e.messageId = QStringLiteral("id-%1").arg(sysNo);
    e.content = QString::fromUtf8("验证码 1234");
    e.signature = QString::fromUtf8("【Vantelo】");
    return e;
}

QByteArray ReadAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

void Write(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// The entry is done while the file cannot grow past `size` bytes (a full disk).
void DoneOnAFullDisk(Journal& journal, qint64 seq, qint64 size) {
    test::OnAFullDisk(size, [&] { journal.done(seq); });
}

} // namespace

TEST(JournalText, WholeRecordsOnly) {
    JournalEntry a = Single(1);
    a.seq = 1;
    JournalEntry big = Single(9007199254740993LL); // beyond what a JSON number keeps
    big.seq = 2;
    JournalEntry group;
    group.seq = 3;
    group.store = QStringLiteral("s2");
    group.packed = true;
    group.sysNos = {5, 6, 7};
    group.messageId = QStringLiteral("g");
    JournalEntry inbox; // fetched messages of both inbox dialects
    inbox.seq = 4;
    inbox.store = QStringLiteral("s1");
    inbox.received = {{QStringLiteral("13800000001"),
                       QStringLiteral("回复\"\\\n"),
                       QStringLiteral("01"),
                       QStringLiteral("m1"),
                       QStringLiteral("2026-12-16 09:00:00"),
                       true,
                       {}},
                      {QStringLiteral("13800000002"), QString(), QString(), QString(), QString(), false, {}},
                      {QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3"), QStringLiteral("4"),
                       QStringLiteral("5"), true, QStringLiteral("1[r]2[r]3[r]4[r]5[r]6")}};
    const QByteArray lines = cycle::JournalAddLine(a) + cycle::JournalAddLine(big) +
                             cycle::JournalAddLine(group) + cycle::JournalAddLine(inbox);

    struct Case {
        const char* name;
        QByteArray text;
        QList<JournalEntry> pending;
        int badLines;
    };
    const QByteArray torn = cycle::JournalAddLine(a).chopped(5);
    JournalEntry asideA = a;
    asideA.aside = QString::fromUtf8("CHECK constraint failed: \"原因\"");
    const Case cases[] = {
        {"empty", "", {}, 0},
        {"four entries", lines, {a, big, group, inbox}, 0},
        {"done removes", lines + cycle::JournalDoneLine(2) + cycle::JournalDoneLine(4), {a, group}, 0},
        {"torn last line", cycle::JournalAddLine(big) + torn, {big}, 1},
        {"last line without its line end", cycle::JournalAddLine(a).chopped(1), {}, 1},
        {"damage in the middle",
         cycle::JournalAddLine(a) + QByteArray(40, '\0') + "\n" + cycle::JournalAddLine(group),
         {a, group},
         1},
        {"single entry with two rows",
         R"({"add":1,"store":"s","packed":false,"sysNo":["1","2"],)"
         R"("messageId":"m","content":"","signature":""})"
         "\n",
         {},
         1},
        {"SysNo not a number",
         R"({"add":1,"store":"s","packed":true,"sysNo":["1x"],)"
         R"("messageId":"m","content":"","signature":""})"
         "\n",
         {},
         1},
        {"put aside, with the store's reason",
         lines + cycle::JournalAsideLine(1, asideA.aside),
         {asideA, big, group, inbox},
         0},
        {"put aside, then done",
         lines + cycle::JournalAsideLine(1, asideA.aside) + cycle::JournalDoneLine(1),
         {big, group, inbox},
         0},
        {"aside without a reason", lines + "{\"aside\":1}\n", {a, big, group, inbox}, 1},
        {"fractional number", "{\"done\":1.5}\n", {}, 1},
        {"received message with three fields",
         R"({"add":1,"store":"s","received":[["1","2","3"]]})"
         "\n",
         {},
         1},
        {"received nothing",
         R"({"add":1,"store":"s","received":[]})"
         "\n",
         {},
         1},
    };
    for (const Case& c : cases) {
        const cycle::JournalReading r = ReadJournal(c.text);
        EXPECT_EQ(r.pending, c.pending) << c.name;
        EXPECT_EQ(r.badLines, c.badLines) << c.name;
    }
    EXPECT_EQ(ReadJournal(lines).lastSeq, 4);
}

// A staged intent keeps its boot; an issued one (its mark written over) reads as any intent, and
// either, written again, reads back the same.
TEST(JournalText, StagedAndIssuedIntentsReadBackAsWritten) {
    const QByteArray text =
        R"({"add":3,"boot":"b1e3","content":"hi","intent":0,"messageId":"","packed":false,"signature":"","store":"s","sysNo":["7"]})"
        "\n"
        R"({"add":4,"boot":"b1e3","content":"hi","intent":1,"messageId":"","packed":false,"signature":"","store":"s","sysNo":["8"]})"
        "\n";
    const cycle::JournalReading reading = ReadJournal(text);
    ASSERT_EQ(reading.pending.size(), 2);
    EXPECT_TRUE(reading.pending[0].intent && reading.pending[0].staged);
    EXPECT_EQ(reading.pending[0].boot, QStringLiteral("b1e3"));
    EXPECT_TRUE(reading.pending[1].intent && !reading.pending[1].staged);
    QByteArray again;
    for (const JournalEntry& e : reading.pending)
        again += cycle::JournalAddLine(e);
    EXPECT_EQ(ReadJournal(again).pending, reading.pending);
    EXPECT_EQ(ReadJournal(again).badLines, 0);
}

// Lines are written by hand, as Qt's JSON writer writes them: the same bytes for texts that need
// escaping, that are not ASCII, or that are not valid UTF-16, for every kind of entry.
TEST(JournalText, LinesAreWhatQtsJsonWriterWrites) {
    const auto qtLine = [](const JournalEntry& e) {
        QJsonArray sysNos;
        for (qint64 sysNo : e.sysNos)
            sysNos << QString::number(sysNo);
        QJsonObject o{{QStringLiteral("add"), e.seq},
                      {QStringLiteral("store"), e.store},
                      {QStringLiteral("packed"), e.packed},
                      {QStringLiteral("sysNo"), sysNos},
                      {QStringLiteral("messageId"), e.messageId},
                      {QStringLiteral("content"), e.content},
                      {QStringLiteral("signature"), e.signature}};
        if (e.intent && e.staged) {
            o.insert(QStringLiteral("intent"), 0);
            o.insert(QStringLiteral("boot"), e.boot);
        } else if (e.intent) {
            o.insert(QStringLiteral("intent"), true);
        }
        if (e.intent && e.at.isValid())
            o.insert(QStringLiteral("at"), e.at.toString(Qt::ISODateWithMs));
        return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
    };
    const QString texts[] = {
        QString(),
        QString::fromUtf8("您的验证码是482913【Vantelo】"),
        QStringLiteral("quote \" backslash \\ slash / tab \t line \n return \r"),
        QString(QChar(0)) + QStringLiteral("\x01\x1f\b\f") + QChar(0x7f) + QChar(0x2028),
        QString::fromUtf8("😀 emoji"),
        QStringLiteral("lone ") + QChar(0xd800) + QStringLiteral(" surrogate ") + QChar(0xdc00),
    };
    for (const QString& text : texts)
        for (const int kind : {0, 1, 2}) { // an acceptance, a staged intent, an issued one
            JournalEntry e = Single(4);
            e.seq = 9007199254740991LL;
            e.content = text;
            e.messageId = text;
            e.signature = text;
            e.store = text;
            e.boot = text;
            e.packed = kind == 1;
            e.sysNos = {4, 12345678901LL};
            e.intent = kind > 0;
            e.staged = kind == 1;
            e.at = kind == 2 ? QDateTime(QDate(2026, 12, 18), QTime(21, 59, 0, 125)) : QDateTime();
            SCOPED_TRACE(text.toUtf8().toHex().toStdString() + " kind " + std::to_string(kind));
            EXPECT_EQ(cycle::JournalAddLine(e), qtLine(e));
        }
    // An issued intent is read back whole, the time it was written with it.
    JournalEntry intent = Single(4);
    intent.seq = 5;
    intent.intent = true;
    intent.at = QDateTime(QDate(2026, 12, 18), QTime(21, 59, 0, 125));
    const cycle::JournalReading read = cycle::ReadJournal(cycle::JournalAddLine(intent));
    ASSERT_EQ(read.pending.size(), 1);
    EXPECT_EQ(read.pending[0], intent);
    EXPECT_EQ(cycle::JournalDoneLine(77),
              QJsonDocument(QJsonObject{{QStringLiteral("done"), 77}}).toJson(QJsonDocument::Compact) + '\n');
}

class JournalFile : public ::testing::Test {
protected:
    QString path() const { return dir.filePath(QStringLiteral("smscenter.journal")); }
    QTemporaryDir dir;
    test::RecordingLog log;
};

TEST_F(JournalFile, PendingEntriesOutliveTheProcessAndAreKeyedByStore) {
    {
        Journal journal(path());
        EXPECT_EQ(journal.add(Single(1), log), 1);
        EXPECT_EQ(journal.add(Single(2, QStringLiteral("s2")), log), 2);
        EXPECT_EQ(journal.add(Single(3), log), 3);
        journal.done(1);
    }
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "it holds message texts";

    Journal again(path());
    const QList<JournalEntry> s1 = again.pending({QStringLiteral("s1")}, log);
    ASSERT_EQ(s1.size(), 1);
    EXPECT_EQ(s1[0].sysNos, QList<qint64>{3});
    EXPECT_EQ(again.pending({QStringLiteral("s2")}, log).size(), 1);
    EXPECT_TRUE(again.pending({QStringLiteral("other")}, log).isEmpty());
    EXPECT_EQ(again.add(Single(4), log), 4) << "numbers go on after a restart";
    for (qint64 seq : {2, 3, 4})
        again.done(seq);
    EXPECT_TRUE(cycle::ReadJournal(ReadAll(path())).pending.isEmpty());
    EXPECT_TRUE(log.lines.isEmpty());
}

TEST_F(JournalFile, TheFileStaysSmallAndKeepsWhatIsPending) {
    qint64 open = 0;
    {
        Journal journal(path());
        qint64 largest = 0;
        for (int i = 1; i <= 2000; ++i) {
            const qint64 seq = journal.add(Single(i), log);
            journal.done(seq);
            largest = std::max<qint64>(largest, ReadAll(path()).size());
        }
        EXPECT_LE(largest, Journal::kCompactBytes + 1024);
        // An entry left pending, of this store or of one no longer used, survives the compaction
        // and does not keep the file growing.
        open = journal.add(Single(9999, QStringLiteral("another store")), log);
        largest = 0;
        for (int i = 0; i < 2000; ++i) {
            journal.done(journal.add(Single(i), log));
            largest = std::max<qint64>(largest, ReadAll(path()).size());
        }
        EXPECT_LE(largest, Journal::kCompactBytes + 1024);
        EXPECT_EQ(journal.foreignCount({QStringLiteral("s1")}), 1);
        journal.putAside(open, QStringLiteral("refused"));
        for (int i = 0; i < 2000; ++i)
            journal.done(journal.add(Single(i), log));
        journal.sync();
    }
    Journal reread(path());
    EXPECT_TRUE(reread.pending({QStringLiteral("s1")}, log).isEmpty());
    const QList<JournalEntry> pending = reread.pending({QStringLiteral("another store")}, log);
    ASSERT_EQ(pending.size(), 1);
    EXPECT_EQ(pending[0].seq, open);
    EXPECT_EQ(pending[0].aside, QStringLiteral("refused")) << "put aside survives the compaction";
}

TEST_F(JournalFile, TwoCentresNeverShareOneJournal) {
    Journal first(path());
    first.add(Single(1), log);
    Journal second(path());
    try {
        second.pending({QStringLiteral("s1")}, log);
        FAIL() << "a second writer was let in";
    } catch (const std::exception& e) {
        EXPECT_EQ(QString::fromUtf8(e.what()),
                  QString::fromUtf8("发送结果日志%1正由另一个短信中心使用").arg(path()));
    }
    EXPECT_THROW(second.add(Single(2), log), std::exception);
    // Written afresh (a torn line, a compaction), the file stays locked under its name.
    for (int i = 0; i < 2000; ++i)
        first.done(first.add(Single(i), log));
    EXPECT_THROW(second.pending({QStringLiteral("s1")}, log), std::exception);
}

TEST_F(JournalFile, ATornLastLineIsReportedOnceAndLaterEntriesStayReadable) {
    JournalEntry kept = Single(1);
    kept.seq = 7;
    Write(path(), cycle::JournalAddLine(kept) + cycle::JournalAddLine(Single(2)).left(30));
    {
        Journal journal(path());
        EXPECT_EQ(journal.pending({QStringLiteral("s1")}, log), QList<JournalEntry>{kept});
        EXPECT_EQ(log.lines, QStringList{QString::fromUtf8("发送结果日志%1有1行不完整，已忽略").arg(path())});
        journal.add(Single(3), log);
    }

    Journal reread(path());
    const QList<JournalEntry> pending = reread.pending({QStringLiteral("s1")}, log);
    ASSERT_EQ(pending.size(), 2);
    EXPECT_EQ(pending[1].sysNos, QList<qint64>{3});
    EXPECT_EQ(log.lines.size(), 1);
}

// A write cut short (a full disk, here the file size limit) leaves half a line; the next entry
// starts on a line of its own, and the cut is said once.
TEST_F(JournalFile, AWriteCutShortIsCutBackBeforeTheNextEntry) {
    Journal journal(path());
    journal.add(Single(1), log);
    const qint64 whole = QFileInfo(path()).size();
    test::OnAFullDisk(whole + 20, [&] { EXPECT_THROW(journal.add(Single(2), log), std::exception); });
    ASSERT_EQ(QFileInfo(path()).size(), whole + 20) << "half a line on disk";
    Journal second(path());
    EXPECT_THROW(second.pending({QStringLiteral("s1")}, log), std::exception)
        << "the lock lapsed with the failed write";

    journal.add(Single(3), log);
    journal.add(Single(4), log);
    EXPECT_EQ(log.lines.filter(QString::fromUtf8("已截去")).size(), 1) << log.lines.join('\n').toStdString();
    const cycle::JournalReading reading = cycle::ReadJournal(ReadAll(path()));
    EXPECT_EQ(reading.badLines, 0);
    QList<qint64> rows;
    for (const JournalEntry& e : reading.pending)
        rows << e.sysNos;
    EXPECT_EQ(rows, (QList<qint64>{1, 3, 4}));
}

// An intent becomes its acceptance under its own number, and either survives a restart.
TEST_F(JournalFile, AnIntentIsReplacedByItsAcceptance) {
    JournalEntry entry = Single(5);
    entry.intent = true;
    {
        Journal journal(path());
        entry.seq = journal.add(entry, log);
        journal.add(Single(6), log);
        journal.sync();
    }
    {
        Journal journal(path());
        EXPECT_EQ(journal.pending({QStringLiteral("s1")}, log).value(0), entry);
        entry.intent = false;
        entry.messageId = QStringLiteral("id5");
        journal.replace(entry);
    }
    Journal reread(path());
    const QList<JournalEntry> pending = reread.pending({QStringLiteral("s1")}, log);
    ASSERT_EQ(pending.size(), 2);
    EXPECT_EQ(pending[0], entry);
    EXPECT_TRUE(log.lines.isEmpty());
}

// An intent whose request was refused, or never written, is done; when the file cannot take its
// done record (a full disk, here the size limit), it must still not be read at the next start as a
// request that may have been sent, or its rows would never be sent.
TEST_F(JournalFile, AnIntentDoneOnAFullDiskIsNotLeftPending) {
    for (const bool accepted : {false, true}) {
        SCOPED_TRACE(accepted ? "replaced by its acceptance" : "an intent");
        QFile::remove(path());
        JournalEntry keep = Single(1);
        JournalEntry intent = Single(2);
        intent.intent = true;
        {
            Journal journal(path());
            keep.seq = journal.add(keep, log);
            intent.seq = journal.add(intent, log);
            if (accepted) {
                intent.intent = false;
                journal.replace(intent);
            }
            journal.sync();
            const qint64 size = QFileInfo(path()).size();
            DoneOnAFullDisk(journal, intent.seq, size);
            EXPECT_EQ(QFileInfo(path()).size(), size) << "the file grew past its limit";
            // The disk has room again: what follows is readable.
            journal.add(Single(3), log);
        }
        const cycle::JournalReading reading = ReadJournal(ReadAll(path()));
        EXPECT_EQ(reading.badLines, 0);
        QList<qint64> rows;
        for (const JournalEntry& e : reading.pending)
            rows << e.sysNos;
        EXPECT_EQ(rows, (QList<qint64>{1, 3}));
    }
}

// An intent is staged until its request is written: one still staged at a start of the same boot
// never reached the gateway and is dropped (its rows go as if nothing happened); one issued, or
// staged in another boot (whose mark the power may have taken), is of unknown fate. The mark is
// found again after the file was written afresh.
TEST_F(JournalFile, AStagedIntentIsOfUnknownFateOnlyOnceIssued) {
    const auto staged = [](qint64 sysNo, const QString& boot) {
        JournalEntry e = Single(sysNo);
        e.intent = true;
        e.staged = true;
        e.boot = boot;
        return e;
    };
    const QString boot = Journal::CurrentBoot();
    ASSERT_FALSE(boot.isEmpty());
    qint64 issuedSeq = 0;
    {
        Journal journal(path());
        journal.add(staged(1, boot), log);                      // never written to the gateway
        journal.add(staged(2, QStringLiteral("earlier")), log); // another boot's
        issuedSeq = journal.add(staged(3, boot), log);
        // Enough done entries for the file to be written afresh before the request goes.
        for (int i = 0; i < 1000; ++i)
            journal.done(journal.add(Single(100 + i), log));
        journal.issue(issuedSeq);
        journal.sync();
    }
    Journal reread(path());
    QList<qint64> rows;
    for (const JournalEntry& e : reread.pending({QStringLiteral("s1")}, log)) {
        EXPECT_TRUE(e.intent);
        EXPECT_FALSE(e.staged);
        rows << e.sysNos;
    }
    EXPECT_EQ(rows, (QList<qint64>{2, 3}));
    EXPECT_FALSE(ReadAll(path()).contains("\"sysNo\":[\"1\"]")) << "dropped for good, also for a later boot";
    EXPECT_THROW(reread.issue(issuedSeq), std::exception) << "issued already";
}

// A done record that could not be written goes with the next line: a staged intent written after
// it is marked issued where it stands, not where the line would have stood without it.
TEST_F(JournalFile, AnIntentStagedAfterAnOwedDoneRecordIsIssuedInItsPlace) {
    qint64 first = 0;
    {
        Journal journal(path());
        first = journal.add(Single(1), log);
    }
    JournalEntry intent = Single(2);
    intent.intent = true;
    intent.staged = true;
    intent.boot = Journal::CurrentBoot();
    {
        Journal journal(path());
        ASSERT_EQ(journal.pending({QStringLiteral("s1")}, log).size(), 1);
        // Read from the file, its line's place is unknown: done on a full disk, its record is owed.
        DoneOnAFullDisk(journal, first, QFileInfo(path()).size());
        intent.seq = journal.add(intent, log);
        journal.issue(intent.seq);
    }
    const cycle::JournalReading reading = ReadJournal(ReadAll(path()));
    EXPECT_EQ(reading.badLines, 0);
    ASSERT_EQ(reading.pending.size(), 1);
    EXPECT_EQ(reading.pending[0].sysNos, QList<qint64>{2});
    EXPECT_TRUE(reading.pending[0].intent);
    EXPECT_FALSE(reading.pending[0].staged) << "the mark was written elsewhere";
}

TEST_F(JournalFile, AJournalThatCannotBeWrittenSaysWhere) {
    Journal journal(dir.filePath(QStringLiteral("missing/folder/x.journal")));
    try {
        journal.add(Single(1), log);
        FAIL() << "no error";
    } catch (const std::exception& e) {
        EXPECT_TRUE(
            QString::fromUtf8(e.what()).startsWith(QString::fromUtf8("无法写入发送结果日志") +
                                                   dir.filePath(QStringLiteral("missing/folder/x.journal"))))
            << e.what();
    }
}

TEST(JournalPlace, NextToTheSettingsOrInTheStateDirectory) {
    qunsetenv("STATE_DIRECTORY");
    EXPECT_EQ(Journal::PathFor(QStringLiteral("/opt/sms/smscenter.ini")),
              QStringLiteral("/opt/sms/smscenter.journal"));
    qputenv("STATE_DIRECTORY", "/var/lib/smscenter:/var/lib/other");
    EXPECT_EQ(Journal::PathFor(QStringLiteral("/etc/smscenter/smscenter.ini")),
              QStringLiteral("/var/lib/smscenter/smscenter.journal"));
    qunsetenv("STATE_DIRECTORY");
    EXPECT_NE(Journal::StoreKey(QStringLiteral("sqlite:/a.db")),
              Journal::StoreKey(QStringLiteral("sqlite:/b.db")));
    EXPECT_FALSE(
        Journal::StoreKey(QStringLiteral("postgresql://u:secret@h/db")).contains(QLatin1String("secret")));
}

TEST(JournalStoreKey, TheStoreNotItsCredentials) {
    const auto key = [](const char* s) { return Journal::StoreKey(QString::fromUtf8(s)); };
    // A password changed, keys in another order, another user: the same store.
    const char* const same[][2] = {
        {"postgresql://u:old@db.example:5433/sms", "postgresql://u:new@db.example:5433/sms"},
        {"host=db.example port=5433 dbname=sms user=u password=a",
         "dbname=sms password=b host=DB.example port=5433"},
        {"host=db.example dbname=sms user=u", "postgresql://v:x@db.example:5432/sms"},
        {"Driver=FreeTDS;Server=sql1;Port=1433;Database=SMS;UID=a;PWD=x",
         "PWD=y;UID=b;Database=sms;Port=1433;Server=SQL1;Driver=FreeTDS"},
        {"sqlite:/tmp/../tmp/store.db", "/tmp/store.db"},
    };
    for (const auto& pair : same)
        EXPECT_EQ(key(pair[0]), key(pair[1])) << pair[0] << " / " << pair[1];
    const char* const different[][2] = {
        {"postgresql://u@db.example/sms", "postgresql://u@db.example/other"},
        {"host=db.example port=5433 dbname=sms", "host=db.example port=5434 dbname=sms"},
        {"Driver=FreeTDS;Server=sql1;Database=SMS", "Driver=FreeTDS;Server=sql2;Database=SMS"},
        {"sqlite:/tmp/a.db", "sqlite:/tmp/b.db"},
    };
    for (const auto& pair : different)
        EXPECT_NE(key(pair[0]), key(pair[1])) << pair[0] << " / " << pair[1];
}
