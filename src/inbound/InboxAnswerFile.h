#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace smsc::inbound {

// The inbox's answer, on disk as its bytes arrive. The gateway hands a reply out once: from the
// moment its last byte is in, a crash must not lose it. The file lies beside the inbound journal
// and lives from just before the request goes out until the answer's messages are in the journal:
//
//   NAME.inbox-answer.part  the fetch under way: a first line (JSON: the store, the dialect, when
//                           the request went out), a second once the answer's head is in (JSON:
//                           the length it announced, and whether the body's last byte is in:
//                           marked in place the moment it is), then the body as it arrives;
//   NAME.inbox-answer       the same, once the last byte was in and synced.
//
// One found at a start is an answer not yet kept in the journal (whole), or one a crash cut short
// (.part: the request may have been answered, and what arrived says how much).
class InboxAnswerFile {
public:
    // What an earlier fetch left.
    struct Left {
        bool whole = false;      // the complete file, not a cut one
        QString store;           // the keys of the store it was fetched for (Journal::EntryStore)
        bool enterprise = false; // the enterprise dialect's answer
        QString at;              // when its request went out
        // Its request's first byte was about to leave (marked in place the moment before; files
        // of earlier versions have no mark and count as issued). One that was not was never sent.
        bool issued = true;
        bool begun = false;      // its answer's head arrived
        qint64 announced = -1;   // the length the answer announced, -1 when it did not
        QByteArray body;         // what of the body arrived
        // A .part whose body's last byte was in (its length, or marked so): read whole, as a
        // complete file, though the crash came before its rename.
        bool allArrived = false;
    };

    explicit InboxAnswerFile(const QString& journalPath);
    ~InboxAnswerFile();
    InboxAnswerFile(const InboxAnswerFile&) = delete;
    InboxAnswerFile& operator=(const InboxAnswerFile&) = delete;

    // Where the whole answer lies, and the one under way.
    const QString& path() const { return m_path; }
    QString partPath() const { return m_path + QStringLiteral(".part"); }

    // The file an earlier fetch left (the complete one first), if any. Raises smsc::Error when one
    // is there and cannot be read.
    std::optional<Left> left() const;

    // Starts the file of a fetch, synced with its folder before the request goes out. Raises
    // smsc::Error when it cannot be.
    void begin(const QString& store, bool enterprise, const QString& at);
    // The request's first byte goes now: marked in place (not synced, as end()'s mark). False when
    // the mark could not be written: the request must not go.
    bool issued();
    // The answer's head is in.
    void head(qint64 announced);
    // The next piece of the body. One that cannot be written is held in memory from there on,
    // with what was written before it: the answer is not lost for a full disk.
    void take(const char* data, qsizetype size);
    // The body's last byte is in: marked in the second line, in place (not synced: the marker has
    // to outlive the program, which the system's buffers do; complete syncs it all).
    void end();
    // The last byte is in: synced and renamed whole. False, with the reason, when that failed
    // (the body stays readable).
    bool complete(QString* why);
    // Why a piece could not be written, empty when every one was.
    const QString& writeError() const { return m_writeError; }
    qint64 bodyBytes() const { return m_bodyBytes; }
    // The body as it arrived.
    QByteArray body() const;

    // The file's messages are in the journal, or it held none: it goes (whole or cut).
    void remove();
    // An answer that cannot be read is kept for the operator as NAME.inbox-unreadable (the last
    // one only), in place of the file; returns that path.
    QString keepUnreadable();

private:
    void closeFile();

    QString m_path;
    int m_fd = -1;
    qint64 m_headerBytes = 0; // the lines before the body
    qint64 m_secondAt = -1;   // where the second line starts
    qint64 m_issuedAt = -1;   // where the first line's mark that the request left stands
    qint64 m_announced = -1;
    qint64 m_bodyBytes = 0;
    QString m_writeError;
    QByteArray m_held; // the body, once a piece could not be written
};

} // namespace smsc::inbound
