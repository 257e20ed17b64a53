#include "inbound/InboxReplyReaders.h"

#include "core/Error.h"
#include "core/LogSink.h"
#include "gateway/FormCodec.h"
#include "gateway/ReplyInterpreter.h"
#include "store/SqlDialect.h"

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

store::SqlBatch ReadEnterpriseInbox(const QByteArray& reply, const store::SqlDialect& dialect) {
    store::SqlBatch batch{{}, true};
    // The reply is read as UTF-8 text; whatever encoding its declaration names is not applied again.
    const QByteArray text = gateway::FromUtf8(reply).toUtf8();
    pugi::xml_document document;
    const pugi::xml_parse_result loaded =
        document.load_buffer(text.constData(), size_t(text.size()), pugi::parse_default, pugi::encoding_utf8);
    if (!loaded && loaded.status != pugi::status_no_document_element)
        throw Error(QStringLiteral("XML parse error: %1 at offset %2")
                        .arg(QString::fromUtf8(loaded.description()))
                        .arg(loaded.offset));
    pugi::xml_node root = document.document_element();
    if (!root)
        return batch;
    const pugi::xml_node result = ChildIgnoringCase(root, "Result");
    if (!result || gateway::ReadCode(QString::fromUtf8(result.child_value()), -1) != 0)
        return batch;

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

    for (const pugi::xml_node& item : items) {
        QString from, content, id, time;
        if (!AttributeIgnoringCase(item, "from_mobile", &from) ||
            !AttributeIgnoringCase(item, "content", &content) || !AttributeIgnoringCase(item, "id", &id) ||
            !AttributeIgnoringCase(item, "rec_time", &time))
            break; // this item and the ones after it are skipped
        batch.statements << dialect.enterpriseInboundInsert(from, content, id, time);
    }
    return batch;
}

store::SqlBatch ReadDefaultInbox(const QByteArray& reply, const store::SqlDialect& dialect, LogSink& log) {
    store::SqlBatch batch{{}, true};
    if (reply == "-1" || reply == "-2" || reply == "-3")
        return batch;
    const QString text = gateway::FromUtf8(gateway::FormUrlDecode(reply));
    log.logLine(text);
    const QStringList records = SplitAll(text, QStringLiteral("[p]"));
    for (int r = 0; r < records.size(); ++r) {
        const QStringList fields = SplitAll(records[r], QStringLiteral("[r]"));
        if (fields.size() < 5)
            throw Error(QStringLiteral("回复记录格式错误：第%1条记录只有%2个字段，应有5个")
                            .arg(r + 1)
                            .arg(fields.size()));
        batch.statements << dialect.defaultInboundInsert(fields[0], fields[1], fields[2], fields[3],
                                                         fields[4]);
    }
    return batch;
}

} // namespace smsc::inbound
