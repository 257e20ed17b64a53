// The passes of a dispatch cycle: the queued rows become requests that go out through the window,
// side by side, and each answer is booked as it comes.
#include "dispatch/DispatchCycle.h"

#include "core/Clock.h"
#include "core/LogSink.h"
#include "gateway/RequestBuilders.h"
#include "store/DbOperations.h"
#include "store/SqlDialect.h"

namespace smsc::dispatch {

using gateway::GatewayDialect;

namespace {

const QString kSysNo = QStringLiteral("SysNo");
const QString kCellNumber = QStringLiteral("CellNumber");
const QString kSmsContent = QStringLiteral("SMSContent");
const QString kToCom = QStringLiteral("ToCom");
const QString kRetryCount = QStringLiteral("RetryCount");

qint64 ToComOf(const store::DataSet& rows, int row) {
    return rows.isNull(row, kToCom) ? 0 : rows.value(row, kToCom).toLongLong();
}

// A refusal takes one retry: none left means the row moves to the history as failed.
bool LastTry(const store::DataSet& rows, int row) {
    return !rows.isNull(row, kRetryCount) && rows.value(row, kRetryCount).toLongLong() <= 0;
}

// Runs a step of the pipeline; what escapes it is kept in `escaped` (the first only), for the cycle
// to report as it ends. False when something escaped.
template <typename Step> bool Survived(Step&& step, QString& escaped) {
    try {
        step();
        return true;
    } catch (const std::exception& e) {
        if (escaped.isEmpty())
            escaped = QString::fromUtf8(e.what());
        return false;
    }
}

} // namespace

void DispatchCycle::singlePass() {
    dropTodo();
    m_units.clear();
    const store::DataSet& rows = m_ADOQuery;
    if (rows.isOpen() && !rows.isEmpty() && m_context.ADOCompany.isOpen() &&
        !m_context.ADOCompany.isEmpty()) {
        m_context.log.setStatus(QStringLiteral("开始发送短信"));
        for (int row = 0; row < rows.rowCount(); ++row) {
            Unit unit;
            unit.sysNos = {rows.value(row, kSysNo).toLongLong()};
            unit.lastTry = {LastTry(rows, row)};
            unit.cells = rows.text(row, kCellNumber);
            unit.content = rows.text(row, kSmsContent);
            const qint64 toCom = ToComOf(rows, row);
            unit.productId = toCom > 0 ? QString::number(toCom) : m_account.CtryCity;
            m_todo.push_back(int(m_units.size()));
            m_units << unit;
        }
    }
    sendUnits([this] {
        m_sharing.releaseRows();
        if (m_passGoesOn && m_settings.smsPack && m_context.keepGoing())
            packedPass();
        else
            finish();
    });
}

void DispatchCycle::packedPass() {
    dropTodo();
    m_units.clear();
    const store::SqlDialect& sql = m_context.db.dialect();
    QString queryError;
    const int limit = rowLimit();
    const int toRead = m_sharing.rowsToRead(m_settings.shareQueue, limit);
    try {
        m_context.db.OpenDataSet(
            m_ADOQuery,
            sql.packedQuery(toRead + int(m_pending.asideRows().size()), ageHours(), m_context.clock.now()),
            &queryError);
    } catch (const std::exception&) {
        finish();
        return;
    }
    noteQuery(m_lastPackedError, QStringLiteral("读取群发短信失败："), queryError);
    leaveAsideRows(toRead);
    m_fullBatch = m_fullBatch || (m_ADOQuery.isOpen() && m_ADOQuery.rowCount() >= toRead);
    if (!claimRows(limit) || !m_ADOQuery.isOpen() || m_ADOQuery.isEmpty() || !m_context.ADOCompany.isOpen() ||
        m_context.ADOCompany.isEmpty()) {
        finish();
        return;
    }
    m_context.log.setStatus(QStringLiteral("正在发送..."));

    // The leading run of rows with the first row's text; every row visited counts a pause, the
    // one that ends the group included.
    const store::DataSet& rows = m_ADOQuery;
    const QString firstText = rows.text(0, kSmsContent);
    Unit group;
    group.packed = true;
    group.productId = QString::number(ToComOf(rows, 0));
    group.content = firstText.contains(QChar(0x3011)) ? firstText : firstText + m_account.userCode;
    QStringList numbers;
    int visited = 0;
    for (int row = 0; row < rows.rowCount(); ++row) {
        ++visited;
        if (row > 0 && rows.text(row, kSmsContent) != firstText)
            break; // the rest wait for later cycles
        group.sysNos << rows.value(row, kSysNo).toLongLong();
        group.lastTry << LastTry(rows, row);
        numbers << rows.text(row, kCellNumber);
    }
    group.cells = numbers.join(QLatin1Char(','));
    m_units << group;
    m_todo.push_back(0);
    const qint64 pause = qint64(m_settings.sendPauseMs) * visited;
    if (pause <= 0) {
        sendUnits([this] { finish(); });
        return;
    }
    m_delay.start(int(std::min<qint64>(pause, 24 * 3600 * 1000))); // then the group goes out
}

void DispatchCycle::sendUnits(std::function<void()> after) {
    if (m_todo.empty() || !m_passGoesOn) {
        after();
        return;
    }
    // What escapes a step ends the pass; what escapes the step after it (which reads the store
    // before anything of it goes out) ends the cycle.
    m_window.run(m_settings.maxInFlight,
                 {[this] {
                      std::optional<SubmissionWindow::Request> request;
                      if (!Survived([&] { request = nextRequest(); }, m_escaped))
                          stopPass();
                      return request;
                  },
                  [this](const QList<int>& units) {
                      bool ok = false;
                      if (!Survived([&] { ok = writeIntents(units); }, m_escaped))
                          stopPass();
                      return ok;
                  },
                  [this](int unit) {
                      QString error;
                      if (m_pending.issue(m_units[unit].intentSeq, &error))
                          return true;
                      journalFailed(error);
                      stopPass();
                      return false;
                  },
                  [this](int unit, const gateway::HttpExchange& exchange, double seconds) {
                      if (!Survived([&] { answered(unit, exchange, seconds); }, m_escaped))
                          stopPass();
                  },
                  [this] {
                      if (!Survived([&] { settleAnswers(); }, m_escaped))
                          stopPass();
                  },
                  [this, after = std::move(after)] {
                      // Nothing is left to book by then; should anything be, it goes first.
                      if (!Survived(
                              [&] {
                                  settleAnswers();
                                  dropTodo();
                                  after();
                              },
                              m_escaped))
                          finish();
                  }});
    windowFigures();
}

void DispatchCycle::stopPass() {
    m_passGoesOn = false;
    dropTodo();
    m_window.stopTaking();
}

void DispatchCycle::dropTodo() {
    QList<qint64> staged;
    for (int index : m_todo)
        staged << std::exchange(m_units[index].intentSeq, 0);
    m_todo.clear();
    m_pending.settled(staged);
}

std::optional<SubmissionWindow::Request> DispatchCycle::nextRequest() {
    if (!m_passGoesOn || m_todo.empty() || !m_context.keepGoing())
        return std::nullopt; // stopped: the rows not yet submitted stay queued as they are
    const int hour = m_context.clock.now().time().hour();
    if (hour < m_settings.sendFromHour || hour > m_settings.sendToHour) {
        // A cycle that outlasted the sending hours (a gateway that kept it waiting) sends no more.
        stopSending(QStringLiteral("已过发送时段，本轮停止发送"), cycle::ServiceStatus::Outcome::Completed);
        return std::nullopt;
    }
    if (!m_sharing.stillSender()) {
        stopSending(QStringLiteral("数据库的发送锁已随连接失去，本轮停止发送"));
        return std::nullopt;
    }
    const int index = m_todo.front();
    m_todo.pop_front();
    Unit& unit = m_units[index];
    unit.startedAt = m_context.clock.now();
    m_context.log.setStatus(QStringLiteral("正在发送..."));
    const GatewayDialect dialect = gateway::DialectForSupplier(m_account.FollowID);
    const store::GatewayAccount& a = m_account;
    QByteArray request;
    if (dialect == GatewayDialect::EnterpriseGateway)
        request = gateway::BuildEnterpriseSendRequest(a.QQ, a.LoginCode, a.LoginName, a.CtryCity, unit.cells,
                                                      unit.content, unit.packed ? QString() : a.userCode);
    else // the submission line is written with the outcome, so that the two stay together
        request = gateway::BuildDefaultSendRequest(a.QQ, a.LoginCode, a.LoginName, unit.productId, unit.cells,
                                                   unit.content, a.userCode, nullptr, QDateTime());
    return SubmissionWindow::Request{index, request};
}

bool DispatchCycle::writeIntents(const QList<int>& units) {
    // Each request's rows are on disk before any of them is written, and only once its connection
    // is ready: a centre that ends with requests out finds them at its next start and never sends
    // them again, and one that ends while connecting sends those rows as if nothing happened. The
    // next requests' intents share the flush; requests whose intents are on disk already need none.
    QList<int> staging;
    for (int index : units)
        if (m_units[index].intentSeq == 0)
            staging << index;
    if (staging.isEmpty())
        return true;
    for (std::size_t i = 0; i < m_todo.size() && i < std::size_t(kIntentsAhead); ++i)
        if (m_units[m_todo[i]].intentSeq == 0)
            staging << m_todo[i];
    QList<cycle::JournalEntry> intents;
    for (int index : staging) {
        // Its rows are all an intent needs: one left is booked as of unknown fate, the text aside.
        cycle::JournalEntry intent;
        intent.packed = m_units[index].packed;
        intent.sysNos = m_units[index].sysNos;
        intents << intent;
    }
    QString error;
    if (m_pending.intend(intents, &error)) {
        for (qsizetype i = 0; i < staging.size(); ++i)
            m_units[staging[i]].intentSeq = intents[i].seq;
        if (m_pending.syncIntents(&error))
            return true;
    }
    // None of them goes out: their rows stay queued as they are.
    QList<qint64> staged;
    for (int index : units)
        staged << std::exchange(m_units[index].intentSeq, 0);
    m_pending.settled(staged);
    journalFailed(error);
    stopPass();
    return false;
}

void DispatchCycle::answered(int index, const gateway::HttpExchange& exchange, double seconds) {
    Unit& unit = m_units[index];
    if (exchange.withheld) {
        // Its connection was ready when the pass had stopped, or its intent could not be written:
        // not a byte left, and its rows stay queued as they are.
        m_pending.settled(std::exchange(unit.intentSeq, 0));
        windowFigures();
        return;
    }
    const Submission submission = interpret(exchange, seconds);
    if (submission.tooFast) {
        m_pending.settled(std::exchange(unit.intentSeq, 0));
        tooFast(index, exchange.retryAfterSeconds, seconds);
    } else {
        // The gateway takes requests (or refuses them on their own merits): not a spent quota.
        m_onlyTooFastSince = QDateTime();
        m_context.status.onlyTooFastSeconds = 0;
        book(index, submission);
    }
    windowFigures();
}

} // namespace smsc::dispatch
