#include "inbound/InboxReplyReaders.h"

#include "core/Error.h"
#include "core/LogSink.h"
#include "gateway/FormCodec.h"
#include "gateway/ReplyInterpreter.h"

#include <QVarLengthArray>
#include <pugixml.hpp>

namespace smsc::inbound {

namespace {

bool NameIs(const char* name, const char* wanted) {
    return qstricmp(name, wanted) == 0;
}

pugi::xml_node ChildIgnoringCase(const pugi::xml_node& parent, const char* name) {
    for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling())
        if (child.type() == pugi::node_element && NameIs(child.name(), name))
            return child;
    return {};
}

bool AttributeIgnoringCase(const pugi::xml_node& node, const char* name, QString* value) {
    for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
        if (NameIs(a.name(), name)) {
            *value = QString::fromUtf8(a.value());
            return true;
        }
    }
    return false;
}

} // namespace

QStringList SplitAll(const QString& text, const QString& separator) {
    QStringList pieces = text.split(separator, Qt::KeepEmptyParts);
    if (!pieces.isEmpty() && pieces.last().isEmpty())
        pieces.removeLast();
    return pieces;
}

namespace {

// SplitAll's pieces, visited in place without copying the text.
template <typename Visit> void ForEachPiece(QStringView text, QStringView separator, Visit visit) {
    qsizetype start = 0;
    for (;;) {
        const qsizetype at = text.indexOf(separator, start);
        if (at < 0) {
            if (start < text.size())
                visit(text.mid(start));
            return;
        }
        visit(text.mid(start, at - start));
        start = at + separator.size();
    }
}

// Collects messages and hands them over a part at a time.
class Parts {
public:
    Parts(int size, const InboxPart& part) : m_size(std::max(1, size)), m_part(part) {}
    bool add(cycle::ReceivedMessage message) {
        m_messages << std::move(message);
        ++m_count;
        return int(m_messages.size()) < m_size || flush();
    }
    bool flush() {
        if (m_messages.isEmpty())
            return true;
        QList<cycle::ReceivedMessage> part;
        std::swap(part, m_messages);
        return m_part(std::move(part));
    }
    qsizetype count() const { return m_count; }

private:
    const int m_size;
    const InboxPart& m_part;
    QList<cycle::ReceivedMessage> m_messages;
    qsizetype m_count = 0;
};

} // namespace

namespace {

// The enterprise reply's messages; cut: the text ends after the last whole item, and the error
// of the missing end of the document is expected (the tree read so far is kept).
qsizetype ReadEnterpriseText(const QByteArray& text, bool cut, int partSize, const InboxPart& part) {
    pugi::xml_document document;
    const pugi::xml_parse_result loaded =
        document.load_buffer(text.constData(), size_t(text.size()), pugi::parse_default, pugi::encoding_utf8);
    if (!loaded && loaded.status != pugi::status_no_document_element && !cut)
        throw Error(QStringLiteral("XML parse error: %1 at offset %2")
                        .arg(QString::fromUtf8(loaded.description()))
                        .arg(loaded.offset));
    pugi::xml_node root = document.document_element();
    if (!root)
        return 0;
    const pugi::xml_node result = ChildIgnoringCase(root, "Result");
    if (!result || gateway::ReadCode(QString::fromUtf8(result.child_value()), -1) != 0)
        return 0;

    QVector<pugi::xml_node> items;
    struct Collect : pugi::xml_tree_walker {
        QVector<pugi::xml_node>* out;
        bool for_each(pugi::xml_node& node) override {
            if (node.type() == pugi::node_element && NameIs(node.name(), "item"))
                out->push_back(node);
            return true;
        }
    } walker;
    walker.out = &items;
    root.traverse(walker);

    // An item the cut went through (its end was not where the reading stopped) is not whole.
    // pugixml keeps what it read before an error, an attribute cut in two included.
    const bool cleanCut =
        loaded.status == pugi::status_end_element_mismatch && loaded.offset >= ptrdiff_t(text.size()) - 1;
    if (cut && !loaded && !cleanCut && !items.isEmpty())
        items.removeLast();
    Parts parts(partSize, part);
    for (const pugi::xml_node& item : items) {
        QString from, content, id, time;
        if (!AttributeIgnoringCase(item, "from_mobile", &from) ||
            !AttributeIgnoringCase(item, "content", &content) || !AttributeIgnoringCase(item, "id", &id) ||
            !AttributeIgnoringCase(item, "rec_time", &time))
            break; // this item and the ones after it are skipped
        if (!parts.add(cycle::ReceivedMessage{from, content, {}, id, time, false, {}}))
            return parts.count();
    }
    parts.flush();
    return parts.count();
}

} // namespace

qsizetype ReadEnterpriseInbox(const QByteArray& reply, int partSize, const InboxPart& part) {
    // The reply is read as UTF-8 text; whatever encoding its declaration names is not applied again.
    return ReadEnterpriseText(gateway::FromUtf8(reply).toUtf8(), false, partSize, part);
}

qsizetype ReadCutEnterpriseInbox(const QByteArray& cut, int partSize, const InboxPart& part) {
    // Up to the end of the last item that arrived: an element closed, or one that closes itself.
    const QByteArray text = gateway::FromUtf8(cut).toUtf8();
    const QByteArray lower = text.toLower();
    const qsizetype closed = lower.lastIndexOf("</item>");
    const qsizetype selfClosed = lower.lastIndexOf("/>");
    const qsizetype end = std::max(closed < 0 ? -1 : closed + 7, selfClosed < 0 ? -1 : selfClosed + 2);
    if (end < 0)
        return 0;
    return ReadEnterpriseText(text.left(end), true, partSize, part);
}

namespace {

qsizetype ReadDefaultText(const QString& text, LogSink& log, int partSize, const InboxPart& part) {
    // One line, bounded: an answer may be tens of megabytes, and a window's log or a journal
    // collector must not take it whole.
    // The answer is the users' numbers and texts through and through: a page that hides them
    // shows its length only.
    const QString shown =
        QStringLiteral("收件箱回复（%1个字符，含手机号码和短信内容，已隐藏）").arg(text.size());
    if (text.size() <= kMaxLoggedReplyChars)
        log.logShownAs(text, shown);
    else
        log.logShownAs(text.left(kMaxLoggedReplyChars) +
                           QStringLiteral("…(回复共%1个字符，其余未写入日志)").arg(text.size()),
                       shown);
    const QStringView records(text);
    const auto fieldsOf = [](QStringView record) {
        QVarLengthArray<QStringView, 8> fields;
        ForEachPiece(record, u"[r]", [&](QStringView field) { fields.append(field); });
        return fields;
    };
    // Every record is checked before the first part goes to the store.
    int number = 0;
    ForEachPiece(records, u"[p]", [&](QStringView record) {
        ++number;
        const auto fields = fieldsOf(record);
        if (fields.size() < 5)
            throw Error(QStringLiteral("回复记录格式错误：第%1条记录只有%2个字段，应有5个")
                            .arg(number)
                            .arg(fields.size()));
    });
    Parts parts(partSize, part);
    bool going = true;
    ForEachPiece(records, u"[p]", [&](QStringView record) {
        if (!going)
            return;
        const auto f = fieldsOf(record);
        // The first five fields make the message. A record with more was either extended by the
        // gateway or holds the separator in a user's text: which one cannot be told, so it is
        // kept whole beside its fields, for the operator should the store refuse it.
        cycle::ReceivedMessage m{
            f[0].toString(), f[1].toString(), f[2].toString(), f[3].toString(), f[4].toString(), true, {}};
        if (f.size() > 5)
            m.record = record.toString();
        going = parts.add(std::move(m));
    });
    if (going)
        parts.flush();
    return parts.count();
}

} // namespace

qsizetype ReadDefaultInbox(const QByteArray& reply, LogSink& log, int partSize, const InboxPart& part) {
    if (reply == "-1" || reply == "-2" || reply == "-3")
        return 0;
    return ReadDefaultText(gateway::FromUtf8(gateway::FormUrlDecode(reply)), log, partSize, part);
}

qsizetype ReadCutDefaultInbox(const QByteArray& cut, LogSink& log, int partSize, const InboxPart& part) {
    // An escape the cut went through is left out with what follows it.
    QByteArray bytes = cut;
    QByteArray decoded;
    for (;;) {
        try {
            decoded = gateway::FormUrlDecode(bytes);
            break;
        } catch (const Error&) {
            const qsizetype percent = bytes.lastIndexOf('%');
            if (percent < 0 || percent < bytes.size() - 3)
                throw; // damaged, not cut
            bytes.truncate(percent);
        }
    }
    // Only the records a separator followed arrived whole.
    QString text = gateway::FromUtf8(decoded);
    const qsizetype last = text.lastIndexOf(QStringLiteral("[p]"));
    if (last < 0)
        return 0;
    text.truncate(last);
    return ReadDefaultText(text, log, partSize, part);
}

} // namespace smsc::inbound
