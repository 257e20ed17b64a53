// An inbox answer cut short anywhere (a crash, a connection or a wait that ended in the middle of
// it) gives the messages of its records that arrived whole, and never a record cut in two.
#include "gateway/FormCodec.h"
#include "inbound/InboxReplyReaders.h"
#include "support/QStringPrinter.h"
#include "support/RecordingLog.h"

#include <gtest/gtest.h>

using namespace smsc;

namespace {

QString Q(const char* s) {
    return QString::fromUtf8(s);
}

using Messages = QList<cycle::ReceivedMessage>;

// Reads the answer cut after each of its bytes; checks that every reading is a beginning of the
// whole answer's messages and returns how many each cut gave.
template <typename Read> std::vector<qsizetype> EveryCut(const QByteArray& whole, const Messages& all, Read read) {
    std::vector<qsizetype> counts;
    for (qsizetype length = 0; length <= whole.size(); ++length) {
        Messages got;
        read(whole.left(length), [&](Messages&& part) {
            got << part;
            return true;
        });
        EXPECT_LE(got.size(), all.size());
        EXPECT_EQ(got, all.mid(0, got.size())) << "cut after " << length << " bytes";
        counts.push_back(got.size());
    }
    return counts;
}

} // namespace

TEST(InboxReplies, ACutDefaultAnswerGivesItsWholeRecordsOnly) {
    // Texts that hold the escapes and separators' look-alikes, and a multi-byte character.
    const QString text = Q("13800000001[r]好 a%b[r]01[r]m1[r]2026-12-17 08:59:00[p]"
                           "13800000002[r][p的[r]02[r]m2[r]2026-12-17 08:59:01[p]"
                           "13800000003[r]c+d[r]03[r]m3[r]2026-12-17 08:59:02");
    const QByteArray whole = gateway::FormUrlEncode(text.toUtf8());
    Messages all;
    test::RecordingLog log;
    inbound::ReadDefaultInbox(whole, log, 10, [&](Messages&& part) {
        all << part;
        return true;
    });
    ASSERT_EQ(all.size(), 3);
    const std::vector<qsizetype> counts = EveryCut(whole, all, [&](const QByteArray& cut, const inbound::InboxPart& part) {
        inbound::ReadCutDefaultInbox(cut, log, 10, part);
    });
    // The last record has no separator after it: a cut answer cannot tell it whole.
    EXPECT_EQ(counts.back(), 2);
    EXPECT_EQ(*std::max_element(counts.begin(), counts.end()), 2);
}

TEST(InboxReplies, ACutEnterpriseAnswerGivesItsWholeItemsOnly) {
    const QByteArray whole = Q("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Response><Result>0</Result><Mo num=\"3\">"
                               "<Item id=\"m1\" content=\"好 /&gt; a\" from_mobile=\"13800000001\" rec_time=\"2026-12-17 08:59:00\"/>"
                               "<item id=\"m2\" content=\"b\" from_mobile=\"13800000002\" rec_time=\"2026-12-17 08:59:01\"></item>"
                               "<Item id=\"m3\" content=\"c/>d\" from_mobile=\"13800000003\" rec_time=\"2026-12-17 08:59:02\"/>"
                               "</Mo></Response>")
                                 .toUtf8();
    Messages all;
    inbound::ReadEnterpriseInbox(whole, 10, [&](Messages&& part) {
        all << part;
        return true;
    });
    ASSERT_EQ(all.size(), 3);
    const std::vector<qsizetype> counts = EveryCut(whole, all, [](const QByteArray& cut, const inbound::InboxPart& part) {
        inbound::ReadCutEnterpriseInbox(cut, 10, part);
    });
    EXPECT_EQ(counts.back(), 3); // an item's end is its own: the last one arrived whole
    const auto third = std::find(counts.begin(), counts.end(), 3);
    ASSERT_NE(third, counts.end());
    EXPECT_EQ(whole.left(third - counts.begin()).right(2), "/>") << "the last item counts once it is closed";
}
