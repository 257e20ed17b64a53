// sms-gateway-sim: a local SMS gateway speaking both dialects, for the demo and the tests.
#include "GatewaySimulator.h"

#include <QByteArray>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>
#include <thread>

namespace {

// Turns the command line into a SimulatorConfig, then runs one GatewaySimulator until a signal or
// a state file failure ends it. The order of the stages matters: the options are checked as a
// whole first, the signals are blocked before the simulator exists, the state is loaded before the
// port is taken, and the address is printed before serving starts. serve() then occupies the main
// thread while a second thread waits for a signal and calls stop().
const char kUsage[] = R"(Usage: sms-gateway-sim --port N [--state FILE] [options]

A local SMS gateway on 127.0.0.1 that answers in both gateway dialects.

Options:
  --port N                 port to listen on (0: any free port; the chosen one is printed); a port
                           in use is an error ("Address already in use"), never shared
  --state FILE             keep the inbox queue, sent messages and id counter in FILE (JSON);
                           a file that cannot be read or written ends the simulator (status 1)
  --user NAME              default-dialect user name            (default: demo)
  --password TEXT          default-dialect password             (default: demo123)
  --enterprise-id ID       enterprise-dialect enterprise ID     (default: 10001)
  --login NAME             enterprise-dialect login name        (default: admin)
  --enterprise-password P  enterprise-dialect password          (default: ent123)
  --max-per-second N       take at most N gateway requests in any second (default: no limit);
                           beyond it the answer is "too fast": see --too-fast
  --too-fast code|429      how: "code" answers the enterprise dialect's Result 12 (访问过快) and
                           the default dialect (which has no such code) HTTP 429; "429" answers
                           HTTP 429 with Retry-After: 1 in both (default: code)
  --tls-cert FILE           answer HTTPS with this certificate (PEM, its chain after it)
  --tls-key FILE           and its key (PEM); both or neither
  --version                the version
  --help                   this text

Gateway endpoints (POST form or GET query):
  /sms/send     default dialect send: username, password, mobile, content, dstime, productid, xh
                -> "1,<message id>" (accepted) or one of these codes, checked in this order:
                   -1  user name or password wrong
                   10  more than 200 recipients in one request
                    6  no valid recipient (see below)
                    7  content empty
                    8  content lacks a signature in 【】
                   19  content longer than 500 characters
                   11  productid missing
  /sms/inbox    default dialect inbox: username, password
                -> "-1" (login), "-2" (nothing), or form-encoded UTF-8 records
                   cell[r]text[r]port[r]id[r]time joined by [p]
  /ent/send     enterprise dialect send: enterpriseID, loginName, password (MD5, lower case),
                mobiles, subPort, content -> <Response><Result>0</Result><SmsId>..</SmsId></Response>
                (accepted) or a Result code without SmsId, checked in this order:
                    2  enterprise ID or login name wrong
                    1  password wrong
                    7  no valid recipient
                    8  more than 200 recipients
                    6  content empty
                   15  content lacks a signature in 【】
  /ent/inbox    enterprise dialect inbox: enterpriseID, loginName, password (2 and 1 as for send)
                -> <Response><Result>0</Result><Mo num="n"><Item id= content= from_mobile=
                   to_port= rec_time=/>...</Mo></Response>

Recipients are valid when they have eleven digits and do not begin with 1000 (those stand for
unreachable numbers, so that refusals can be shown).

Admin endpoints:
  POST /admin/inbox     queue an inbound message: dialect=default|enterprise, from, content,
                        port, time (optional, "YYYY-MM-DD HH:MM:SS"), count (N at once,
                        the N-th with " #N" after its content)
  POST /admin/force     shape the next gateway replies: kind=code|noid|status|short|hang|garbage|body|redirect|large|stream|drop|idleclose|front,
                        value (code, HTTP status for status, redirect and front, total bytes for large and, chunked, for stream), ms (hang, idleclose; status: held back this long), retry (status: its Retry-After), base64 (body), count (default 1),
                        drop: the request is served (a message accepted) and its connection closed without an answer;
                        idleclose: answered as usual, the connection closed once it has stayed idle for ms,
                        front: served as usual (a message accepted), then answered with the status a front
                        such as nginx gives (value, default 504) in place of the gateway's reply,
                        after (requests answered normally first, default 0)
  POST /admin/close-idle close now every kept-alive connection whose last request was answered
                        (what an idle time-out does, on command); answers how many
  POST /admin/latency   ms=N: delay every gateway reply by N ms
  POST /admin/inbox-pace delay_ms=N, bytes_per_second=N (0: at once): an inbox answer (its
                        replies taken off the queue when asked) begins N ms late and goes at that pace
  GET  /admin/inbox-answers every inbox answer that handed replies out, as JSON: replies, and
                        finishedMsAgo once its last byte was written
  POST /admin/rate      per_second=N (0: no limit), answer=code|429: as --max-per-second and
                        --too-fast; a request beyond it is listed with "forced": "toofast"
  GET  /admin/requests  every gateway request received, as JSON ("forced": the kind it got)
  GET  /admin/sent      every message accepted, as JSON
  POST /admin/reset     forget requests, forced replies, latency, the inbox's pace and answers,
                        and queued inbound messages

Exit status: 0 after SIGINT or SIGTERM, 1 when the port or the state file cannot be used, 2 for a
wrong command line.
)";

} // namespace

int main(int argc, char** argv) {
    // An option that is not given keeps the default from SimulatorConfig's initializers. The usage
    // text states those defaults by hand, so a change there has to be made here too.
    smsc::sim::SimulatorConfig config;
    // -1 means that no --port was given; 0 cannot mark that, because it asks for any free port.
    int port = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Steps i forward, so the loop goes on after the value. The next argument is taken
        // whatever it looks like: "--state --port" makes "--port" the file name. A missing value
        // exits with 2 from in here, so callers need no check of their own.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "sms-gateway-sim: %s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--version") {
            std::printf("sms-gateway-sim %s\n", SMSC_VERSION);
            return 0;
        } else if (arg == "--port") {
            const std::string text = value();
            char* end = nullptr;
            // strtol sets errno on overflow but does not clear it on success, so a stale value
            // would make a good port look wrong.
            errno = 0;
            const long number = std::strtol(text.c_str(), &end, 10);
            // strtol alone would take " 80" and "+80"; the digits test refuses them. "80x" leaves
            // end at the "x", a number too long for a long sets errno, and 65536 fails the range.
            // Whatever passes fits an int.
            if (text.empty() || *end || errno || number < 0 || number > 65535 ||
                text.find_first_not_of("0123456789") != std::string::npos) {
                std::fprintf(stderr, "sms-gateway-sim: --port must be a number from 0 to 65535, not \"%s\"\n",
                             text.c_str());
                return 2;
            }
            port = int(number);
        } else if (arg == "--max-per-second") {
            const std::string text = value();
            // Six digits at most keep the text within 999999, so std::stoi below can neither
            // overflow nor throw. The length counts leading zeros: "0000005" is refused. 0 passes
            // and means no limit.
            if (text.empty() || text.size() > 6 ||
                text.find_first_not_of("0123456789") != std::string::npos) {
                std::fprintf(stderr, "sms-gateway-sim: --max-per-second must be a whole number, not \"%s\"\n",
                             text.c_str());
                return 2;
            }
            config.maxPerSecond = std::stoi(text);
        } else if (arg == "--too-fast") {
            const std::string text = value();
            // Checked here so that a mistyped word ends with status 2 instead of reaching the
            // simulator as a third kind of answer.
            if (text != "code" && text != "429") {
                std::fprintf(stderr, "sms-gateway-sim: --too-fast must be code or 429, not \"%s\"\n",
                             text.c_str());
                return 2;
            }
            config.tooFast = QString::fromStdString(text);
        } else if (arg == "--state") {
            // fromStdString reads the argument's bytes as UTF-8, whatever the locale; the other
            // text options do the same.
            config.stateFile = QString::fromStdString(value());
        } else if (arg == "--tls-cert") {
            config.tlsCert = QString::fromStdString(value());
        } else if (arg == "--tls-key") {
            config.tlsKey = QString::fromStdString(value());
        } else if (arg == "--user") {
            config.user = QString::fromStdString(value());
        } else if (arg == "--password") {
            config.password = QString::fromStdString(value());
        } else if (arg == "--enterprise-id") {
            config.enterpriseId = QString::fromStdString(value());
        } else if (arg == "--login") {
            config.login = QString::fromStdString(value());
        } else if (arg == "--enterprise-password") {
            config.enterprisePassword = QString::fromStdString(value());
        } else {
            std::fprintf(stderr, "sms-gateway-sim: unknown option %s\n%s", arg.c_str(), kUsage);
            return 2;
        }
    }
    // True when exactly one of the two is set. This has to wait until the loop is over, since the
    // options may come in either order.
    if (config.tlsCert.isEmpty() != config.tlsKey.isEmpty()) {
        std::fputs("sms-gateway-sim: --tls-cert and --tls-key go together\n", stderr);
        return 2;
    }
    if (port < 0 || port > 65535) {
        std::fputs("sms-gateway-sim: --port N is required\n", stderr);
        return 2;
    }

    // SIGINT and SIGTERM stop the server from a thread of their own.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Threads inherit the mask of the thread that starts them, so this comes before anything that
    // could start one. Left unblocked, either signal would by default kill the process without
    // reaching stop(). One that arrives during loadState() or bind() stays pending until the
    // waiter takes it.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // The simulator gets a copy; config is read again below to choose the scheme that is printed.
    smsc::sim::GatewaySimulator simulator(config);
    const QString stateProblem = simulator.loadState();
    if (!stateProblem.isEmpty()) {
        std::fprintf(stderr, "sms-gateway-sim: %s\n", stateProblem.toLocal8Bit().constData());
        return 1;
    }
    QString why;
    // With port 0 the result differs from the request, so the announcement uses bound, while the
    // error message names the port asked for.
    const int bound = simulator.bind(port, &why);
    if (bound <= 0) {
        std::fprintf(stderr, "sms-gateway-sim: cannot listen on 127.0.0.1:%d: %s\n", port,
                     why.toLocal8Bit().constData());
        return 1;
    }
    std::printf("sms-gateway-sim listening on %s://127.0.0.1:%d\n",
                config.tlsCert.isEmpty() ? "http" : "https", bound);
    // Output to a pipe or file is buffered in full; without the flush, a program waiting to read
    // the port from this line could see nothing while serve() runs.
    std::fflush(stdout);

    // An ordinary thread, unlike a signal handler, may take locks and allocate memory in stop().
    // Which signal came makes no difference, so received is not looked at.
    std::thread waiter([&] {
        int received = 0;
        sigwait(&signals, &received);
        simulator.stop();
    });
    // Serving can also end without a signal, when the state file cannot be written; a join would
    // then wait in sigwait for one.
    waiter.detach();
    simulator.serve();
    // serve() returns in both cases, and failure() tells them apart: empty after a signal, the
    // reason after a failed write.
    return simulator.failure().isEmpty() ? 0 : 1;
}
