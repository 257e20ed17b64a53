#pragma once

// The service end to end: a real store (SQLite and PostgreSQL), real HTTP to the gateway
// simulator on 127.0.0.1, and an injected clock. The engine is the test's parameter.
#include "core/Clock.h"
#include "core/LogSink.h"
#include "gateway/QtHttpSubmitter.h"
#include "service/SmsService.h"
#include "settings/IniFile.h"
#include "support/Dispatch.h"
#include "support/SimProcess.h"
#include "support/TestStore.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>

namespace smsc::test {

inline QString Q(const char* s) {
    return QString::fromUtf8(s);
}

// Log lines ("L:") and status texts ("S:") in the order they came.
struct EventLog : LogSink {
    QStringList events;
    int lines = 0;
    void logLine(const QString& line) override {
        events << QStringLiteral("L:") + line;
        ++lines;
    }
    void clearLog() override {
        events << QStringLiteral("clear");
        lines = 0;
    }
    int logLineCount() const override { return lines; }
    void setStatus(const QString& text) override { events << QStringLiteral("S:") + text; }
};

inline QDateTime Today(int h, int m, int s) {
    return QDateTime(QDate::currentDate(), QTime(h, m, s));
}

// Another centre on the same store, as a second program runs it: settings, pool, gateway client
// and log of its own, started.
struct OtherCentre {
    OtherCentre(const TestStore& store, const Clock& clock, const QString& secNum = QStringLiteral("20"))
        : ini(dir.filePath(QStringLiteral("smscenter.ini"))) {
        const QString S = QStringLiteral("Server");
        ini.writeString(S, QStringLiteral("DatabaseConnectionString"), store.connectionString());
        ini.writeString(S, QStringLiteral("SendPauseMs"), QStringLiteral("0"));
        ini.writeString(S, QStringLiteral("SecNum"), secNum);
        service = std::make_unique<service::SmsService>(
            service::SmsService::Dependencies{pool, http, log, clock}, ini);
        started = service->StartServerClick();
    }
    QTemporaryDir dir; // its own settings and journal
    settings::IniFile ini;
    store::TConnectionPools pool;
    EventLog log;
    gateway::QtHttpSubmitter http;
    std::unique_ptr<service::SmsService> service;
    bool started = false;
};

class Engine : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        store = TestStore::Make(GetParam());
        if (!store)
            GTEST_SKIP() << "no test PostgreSQL server (SMSC_TEST_PG)";
        sim = std::make_unique<SimProcess>();
        ini = std::make_unique<settings::IniFile>(dir.filePath(QStringLiteral("smscenter.ini")));
        const QString S = QStringLiteral("Server");
        ini->writeString(S, QStringLiteral("DatabaseConnectionString"), store->connectionString());
        ini->writeString(S, QStringLiteral("SendPauseMs"), QStringLiteral("0"));
        makeService();
    }

    void account(const char* followId = "Vantelo", const char* ctryCity = "1", const QString& sendPath = {}) {
        const bool enterprise = QByteArray(followId) == "Tessaro";
        const QString send = sendPath.isEmpty() ? sim->url(enterprise ? "/ent/send" : "/sms/send") : sendPath;
        store->exec(
            {QStringLiteral("INSERT INTO cCtrSplr (comMode, QQ, CtmrContMan, LoginCode, LoginName, FollowID, "
                            "CtryCity, userCode) VALUES (120, %1, %2, %3, %4, %5, %6, %7)")
                 .arg(store::SqlLiteral(send),
                      store::SqlLiteral(sim->url(enterprise ? "/ent/inbox" : "/sms/inbox")),
                      store::SqlLiteral(Q(enterprise ? "admin" : "demo")),
                      store::SqlLiteral(Q(enterprise ? "ent123" : "demo123")), store::SqlLiteral(Q(followId)),
                      store::SqlLiteral(Q(ctryCity)), store::SqlLiteral(Q("【Vantelo】")))});
    }
    void queue(qint64 sysNo, const char* cell, const char* text, const char* toCom = "NULL",
               const char* retry = "2") {
        store->queue(sysNo, Q(cell), Q(text),
                     QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")), 0,
                     Q(toCom), Q(retry));
    }
    void start() {
        ASSERT_TRUE(service->StartServerClick());
        log.events.clear();
        log.lines = 0;
    }
    void setting(const char* key, const QString& value) { ini->writeString(Q("Server"), Q(key), value); }
    // Stop, a changed setting, Start: as the operator does it in the window.
    void restartWith(const char* key, const QString& value) {
        service->StopServerClick();
        setting(key, value);
        start();
    }
    void dispatchAt(const QDateTime& when) {
        clock.set(when);
        RunDispatch(*service);
    }
    std::vector<QString> history() {
        return store->rows(
            Q("SELECT SysNo, Status, RetryCount, SendStatus, SMSContent FROM SMSHis ORDER BY SysNo, Status"));
    }
    std::vector<QString> waiting() {
        return store->rows(Q("SELECT SysNo, Status, RetryCount, SendStatus FROM SMS ORDER BY SysNo"));
    }
    QStringList requestBodies() {
        QStringList bodies;
        for (const auto& r : sim->requests())
            bodies << r.toObject()[QStringLiteral("body")].toString();
        return bodies;
    }
    QString stamp() const;
    // The store refuses rows into SMSHis: all of them, or those of one SysNo.
    void refuseHistory(qint64 sysNo = 0);
    void unrefuseHistory();
    // A new service on the same settings file and store, as after a restart of the program.
    void restartService() {
        service.reset();
        makeService();
        start();
    }
    void makeService() {
        service = std::make_unique<service::SmsService>(
            service::SmsService::Dependencies{ownPool ? *ownPool : store->pool(), http, log, clock}, *ini);
        service->setErrorHandler([this](const QString& text) { errors << text; });
    }

    QTemporaryDir dir;
    std::unique_ptr<TestStore> store;
    std::unique_ptr<SimProcess> sim;
    std::unique_ptr<settings::IniFile> ini;
    ManualClock clock{Today(10, 0, 0)};
    EventLog log;
    gateway::QtHttpSubmitter http;
    // The service's own pool when a test gives it one; else it shares the store's.
    std::unique_ptr<store::TConnectionPools> ownPool;
    std::unique_ptr<service::SmsService> service;
    QStringList errors;
};

inline QString Engine::stamp() const {
    return clock.now().toString(QStringLiteral("yyyy/M/d H:mm:ss"));
}

// The history table refuses every insert until unrefuse() is called.
inline void Engine::refuseHistory(qint64 sysNo) {
    const QString when = sysNo > 0 ? Q(" WHEN (NEW.SysNo = %1)").arg(sysNo) : QString();
    if (GetParam() == "sqlite")
        store->exec({Q("CREATE TRIGGER refuse BEFORE INSERT ON SMSHis") + when +
                     Q(" BEGIN SELECT RAISE(ABORT, 'refused'); END")});
    else
        store->exec({Q("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
                       "$$BEGIN RAISE EXCEPTION 'refused'; END$$"),
                     Q("CREATE TRIGGER refuse BEFORE INSERT ON SMSHis FOR EACH ROW") + when +
                         Q(" EXECUTE FUNCTION refuse()")});
}

inline void Engine::unrefuseHistory() {
    store->exec({GetParam() == "sqlite" ? Q("DROP TRIGGER refuse") : Q("DROP TRIGGER refuse ON SMSHis")});
}

} // namespace smsc::test
