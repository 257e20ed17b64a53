#pragma once

#include "cycle/ServiceStatus.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <span>
#include <variant>

namespace smsc::cycle {

// What /status.json and the page show beside the status itself: what only the program knows.
// Left empty where only the metrics are written.
struct ProgramFacts {
    QString version;
    QString settingsFile; // its absolute path
    QString sendingHours; // in words
    QString storeAddress; // the store's identity, without a password
    QDateTime startedAt;
    QDateTime now;
    // The centre's state as the page's header says it: the text, how bad it is ("ok", "warning",
    // "failing") and the advice for it.
    QString stateText;
    QString stateLevel;
    QString advice;
    bool shareQueue = false;
    bool acknowledgeHere = false; // the page's button works (a token is set)
    QString waitingFor;           // the centre waited for, masked unless texts may be shown
    QJsonArray perMinute;         // sent and failed a minute over the last hour
    QJsonArray log;               // the last log lines, masked unless texts may be shown
};

// What a figure is read from.
struct StatusView {
    const ServiceStatus& s;
    const ProgramFacts& p;
};

enum class MetricType { Counter, Gauge, Histogram };

// One figure of the status: where it stands in /status.json, how it is read, the metric it is
// exported as and the page's row that shows it. Every one of them is declared once, in
// StatusFigures(); /status.json, /metrics and the page are written from that table.
struct StatusFigure {
    using View = const StatusView&;
    // Its place in /status.json: "group.key", or a key of the top; nullptr: a metric only.
    const char* key = nullptr;
    // How it is read: a count, a number, a yes or no (1 or 0 as a metric), a time (ISO 8601, ""
    // when none; Unix seconds, 0 when none, as a metric), a text, a value written as it is (a list,
    // or null while nothing is known), or a histogram (a metric only).
    std::variant<quint64 (*)(View), double (*)(View), bool (*)(View), QDateTime (*)(View), QString (*)(View),
                 QJsonValue (*)(View), const Histogram& (*)(View)>
        read;
    struct Metric {
        const char* name = nullptr; // nullptr: not exported
        MetricType type = MetricType::Gauge;
        const char* help = nullptr;
    } metric = {};
    // The page's row: the table it stands in, its label, and how its cell is written from the
    // status as /status.json has it (a script function of that object; nullptr: the value as it is).
    struct PageRow {
        const char* table = nullptr; // nullptr: no row of its own
        const char* label = nullptr;
        const char* show = nullptr;
    } page = {};
    // Whether it is known now; while it is not, its group of /status.json is null and its metric
    // left out. nullptr: always known.
    bool (*known)(View) = nullptr;
};

// Every figure, in the order of the page's rows.
std::span<const StatusFigure> StatusFigures();

// /status.json as the table writes it.
QJsonObject StatusJsonOf(const StatusView& view);

// The page's rows as a script: const ROWS = {table: [[label, function of the status], ...], ...};
QByteArray PageRowsScript();

} // namespace smsc::cycle
